// A FanController on the simulated Mac with its configuration file in a private folder, the main queue
// served by the test's own thread, and a small client of the control socket for the listener tests.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <standin/Inspect.hpp>
#include <standin/Machine.hpp>
#include <standin/MainQueue.hpp>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Helper/FanController.hpp"
#include "Helper/StandInListener.hpp"
#include "Library/SimulatedMac.hpp"
#include "Shared/Identity/FrameChannel.hpp"
#include "support/StderrCapture.hpp"

namespace servicetest {

// Every wait on the main queue, a thread or a socket in these tests ends after this at the latest.
inline constexpr std::chrono::milliseconds kWaitLimit{10'000};

// A fresh folder of its own; short, since socket paths inside it must fit a socket address.
inline std::filesystem::path privateFolder(const std::string& prefix) {
  std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    ADD_FAILURE() << "cannot make a temporary folder";
  }
  return pattern;
}

// Serves the main queue on this thread until `done` holds; false when the limit passed first.
inline bool serveMainQueueUntil(const std::function<bool()>& done) {
  return standin::runMainQueueUntil(done, kWaitLimit);
}

class ControllerOnSimulatedMac : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = privateFolder("nimbrel-service-");
    configPath_ = folder_ / "Nimbrel" / "config.json";
    standin::setBundleVersionEntry(standin::VersionEntry::buildVersion);
  }

  void TearDown() override {
    // Work items still queued refer to the controller; let them run before it goes.
    standin::runMainQueueFor(std::chrono::milliseconds{50});
    controller_.reset();
    smc_.reset();
    standin::installMachine(nullptr);
    std::filesystem::remove_all(folder_);
  }

  nimbrel::FanController& startController(double fanMinRPM = 1200, double fanMaxRPM = 7000) {
    nimsim::Options options;
    options.fanCount = 2;
    options.fanMinRPM = fanMinRPM;
    options.fanMaxRPM = fanMaxRPM;
    mac_ = std::make_shared<nimsim::SimulatedMac>(options);
    mac_->setTemperature(60);
    standin::installMachine(mac_);
    smc_ = nimbrel::SMC::open([this](std::chrono::microseconds wait) { mac_->advance(wait); });
    EXPECT_NE(smc_, nullptr);
    controller_ = std::make_unique<nimbrel::FanController>(smc_, configPath_);
    return *controller_;
  }

  std::optional<std::string> configFile() const {
    std::ifstream in(configPath_, std::ios::binary);
    if (!in) {
      return std::nullopt;
    }
    return std::string{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  std::filesystem::path folder_;
  std::filesystem::path configPath_;
  std::shared_ptr<nimsim::SimulatedMac> mac_;
  std::shared_ptr<nimbrel::SMC> smc_;
  std::unique_ptr<nimbrel::FanController> controller_;
  testsupport::StderrCapture log_;
};

// A connected client socket, or -1.
inline int connectTo(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline std::chrono::steady_clock::time_point deadline() {
  return std::chrono::steady_clock::now() + kWaitLimit;
}

// Sends one request and waits for its reply; none when the daemon closed the connection instead.
inline std::optional<nimbrel::ControlWire::Frame> roundTrip(nimbrel::FrameChannel& channel,
                                                            const nimbrel::ControlWire::Frame& request) {
  if (!channel.send(request, deadline())) {
    return std::nullopt;
  }
  return channel.receive(deadline());
}

// True when the peer has closed the connection (end of stream or reset) before the limit, without
// having sent anything.
inline bool closedWithoutReply(int fd) {
  char byte = 0;
  timeval limit{static_cast<time_t>(kWaitLimit.count() / 1000), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
  const ssize_t got = ::recv(fd, &byte, 1, 0);
  return got == 0 || (got < 0 && errno == ECONNRESET);
}

// Stands in for the service: answers at once, from the connection's thread, and records what arrived.
class Recorder {
 public:
  nimbrel::ControlRequests requests() {
    return nimbrel::ControlRequests{[this](nimbrel::HelperService::StatusReply reply) {
                                      ++statusRequests;
                                      std::optional<std::string> document;
                                      {
                                        const std::lock_guard lock(mutex_);
                                        document = statusDocument_;
                                      }
                                      reply(document);
                                    },
                                    [this](std::string_view data, nimbrel::HelperService::ApplyReply reply) {
                                      {
                                        const std::lock_guard lock(mutex_);
                                        applySizes_.push_back(data.size());
                                      }
                                      reply(data == "{}");
                                    }};
  }

  std::vector<std::size_t> applySizes() {
    const std::lock_guard lock(mutex_);
    return applySizes_;
  }
  int requestsSeen() { return statusRequests + static_cast<int>(applySizes().size()); }

  // What the next status requests are answered with; none: the status could not be encoded.
  void setStatusDocument(std::optional<std::string> document) {
    const std::lock_guard lock(mutex_);
    statusDocument_ = std::move(document);
  }

  std::atomic<int> statusRequests{0};

 private:
  std::mutex mutex_;
  std::optional<std::string> statusDocument_ = std::string(R"({"state":"off"})");
  std::vector<std::size_t> applySizes_;
};

}  // namespace servicetest
