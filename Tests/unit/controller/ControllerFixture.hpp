// A controller on the simulated Mac, with its configuration file in a private temporary folder and
// its log lines captured.
#pragma once

#include <gtest/gtest.h>
#include <standin/Inspect.hpp>
#include <standin/Machine.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "Helper/FanController.hpp"
#include "Library/SimulatedMac.hpp"
#include "support/StderrCapture.hpp"

namespace testsupport {

inline nimsim::Options testMac() {
  nimsim::Options options;
  options.fanCount = 2;
  options.fanMinRPM = 1200;
  options.fanMaxRPM = 7000;
  return options;
}

class ControllerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ =
        std::filesystem::temp_directory_path() / ("nimbrel-controller-" + std::to_string(::getpid()) + "-" +
                                                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(folder_);
    std::filesystem::create_directories(folder_);
    configPath_ = folder_ / "Nimbrel" / "config.json";
    standin::setBundleVersionEntry(standin::VersionEntry::buildVersion);
  }

  void TearDown() override {
    controller_.reset();
    smc_.reset();
    standin::installMachine(nullptr);
    std::filesystem::remove_all(folder_);
  }

  // The simulated Mac, pinned at `celsius`, on AC power with an active user.
  nimsim::SimulatedMac& startMac(nimsim::Options options = testMac(), double celsius = 60) {
    // The old connection is closed on the machine it was opened on, before another one is installed.
    controller_.reset();
    smc_.reset();
    mac_ = std::make_shared<nimsim::SimulatedMac>(options);
    mac_->setTemperature(celsius);
    standin::installMachine(mac_);
    smc_ = nimbrel::SMC::open([this](std::chrono::microseconds wait) { mac_->advance(wait); });
    EXPECT_NE(smc_, nullptr);
    return *mac_;
  }

  void writeConfigFile(const std::string& text) {
    std::filesystem::create_directories(configPath_.parent_path());
    std::ofstream(configPath_, std::ios::binary) << text;
  }

  std::string readConfigFile() const {
    std::ifstream in(configPath_, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  nimbrel::FanController& makeController() {
    controller_ = std::make_unique<nimbrel::FanController>(smc_, configPath_);
    return *controller_;
  }

  // Writes to one key since the log was last cleared.
  std::size_t writesTo(const std::string& key) {
    const auto writes = mac_->writeLog();
    return static_cast<std::size_t>(
        std::count_if(writes.begin(), writes.end(), [&](const nimsim::KeyWrite& w) { return w.key == key; }));
  }

  std::filesystem::path folder_;
  std::filesystem::path configPath_;
  std::shared_ptr<nimsim::SimulatedMac> mac_;
  std::shared_ptr<nimbrel::SMC> smc_;
  std::unique_ptr<nimbrel::FanController> controller_;
  StderrCapture log_;
};

}  // namespace testsupport
