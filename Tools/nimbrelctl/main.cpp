// nimbrelctl: the command-line client of the daemon's control socket. Shows the status, applies a
// configuration document, changes named settings, or watches the status.
//
// Exit statuses: 0 done (applied), 1 refused (by the daemon, or bad input here), 2 daemon unreachable.
#include <fcntl.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "Shared/Identity/ControlWire.hpp"
#include "Shared/Model/FanStatus.hpp"
#include "nimbrelctl/ConfigEdit.hpp"
#include "nimbrelctl/ControlClient.hpp"
#include "nimbrelctl/StatusTable.hpp"

namespace {

using nimbrelctl::ControlClient;
using nimbrelctl::Unreachable;

constexpr int kExitDone = 0;
constexpr int kExitRefused = 1;
constexpr int kExitUnreachable = 2;

constexpr auto kWatchPeriod = std::chrono::seconds{2};

int fail(int status, const std::string& message) {
  std::cerr << "nimbrelctl: " << message << "\n";
  return status;
}

// The status document, or the exit status of the failure already reported.
std::variant<std::string, int> fetchDocument(const ControlClient& client) {
  auto reply = client.fetchStatus();
  if (auto* failure = std::get_if<Unreachable>(&reply)) {
    return fail(kExitUnreachable, failure->reason);
  }
  auto& document = std::get<std::optional<std::string>>(reply);
  if (!document) {
    return fail(kExitRefused, "the daemon could not encode its status (a reading is not a finite number)");
  }
  return std::move(*document);
}

std::variant<nimbrel::FanStatus, int> fetchStatus(const ControlClient& client) {
  auto document = fetchDocument(client);
  if (const int* failed = std::get_if<int>(&document)) {
    return *failed;
  }
  auto status = nimbrel::FanStatus::decode(std::get<std::string>(document));
  if (!status) {
    return fail(kExitRefused, "the daemon's status document could not be read");
  }
  return std::move(*status);
}

int showStatus(const ControlClient& client, bool asJson) {
  if (asJson) {
    auto document = fetchDocument(client);
    if (const int* failed = std::get_if<int>(&document)) {
      return *failed;
    }
    std::cout << std::get<std::string>(document) << "\n";
    return kExitDone;
  }
  auto status = fetchStatus(client);
  if (const int* failed = std::get_if<int>(&status)) {
    return *failed;
  }
  std::cout << nimbrelctl::statusTable(std::get<nimbrel::FanStatus>(status));
  return kExitDone;
}

int sendConfig(const ControlClient& client, const std::string& data) {
  auto reply = client.applyConfig(data);
  if (auto* failure = std::get_if<Unreachable>(&reply)) {
    return fail(kExitUnreachable, failure->reason);
  }
  if (!std::get<bool>(reply)) {
    std::cout << "refused\n";
    return fail(kExitRefused, "the daemon refused the configuration (too large, or not a JSON object)");
  }
  std::cout << "applied\n";
  return kExitDone;
}

// Reads at most one byte more than a frame can carry, so that endless input (a device, a pipe that
// never ends) cannot make the client read forever. None on any read error: a document cut short is
// never sent as if it were whole.
std::optional<std::string> readBounded(int fd) {
  std::string data;
  constexpr std::size_t kLimit = nimbrel::ControlWire::kMaxBodyBytes;
  std::vector<char> buffer(std::size_t{64} * 1024);
  while (data.size() < kLimit) {
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0) {
      return std::nullopt;
    }
    if (got == 0) {
      break;
    }
    data.append(buffer.data(), static_cast<std::size_t>(got));
  }
  return data;
}

int applyFile(const ControlClient& client, const std::string& source) {
  std::optional<std::string> data;
  int readError = 0;  // taken before close() can change errno
  if (source == "-") {
    data = readBounded(STDIN_FILENO);
    readError = errno;
  } else {
    const int fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
      return fail(kExitRefused, "cannot open " + source + ": " + std::strerror(errno));
    }
    data = readBounded(fd);
    readError = errno;
    ::close(fd);
  }
  if (!data) {
    return fail(kExitRefused, "cannot read " + (source == "-" ? std::string("standard input") : source) + ": " +
                                  std::strerror(readError));
  }
  if (data->size() >= nimbrel::ControlWire::kMaxBodyBytes) {
    return fail(kExitRefused, source + " is too large to send (1 MiB or more)");
  }
  return sendConfig(client, *data);
}

int setMembers(const ControlClient& client, const std::vector<std::string>& assignments) {
  auto edit = nimbrelctl::ConfigEdit::parse(assignments);
  if (auto* refused = std::get_if<nimbrelctl::EditRefused>(&edit)) {
    return fail(kExitRefused, refused->reason + "; nothing was sent");
  }
  auto status = fetchStatus(client);
  if (const int* failed = std::get_if<int>(&status)) {
    return *failed;
  }
  const nimbrel::FanConfig changed =
      std::get<nimbrelctl::ConfigEdit>(edit).appliedTo(std::get<nimbrel::FanStatus>(status).config);
  const auto document = nimbrel::writeJsonCompact(changed.toJson());
  if (!document) {
    return fail(kExitRefused, "the changed configuration could not be written as JSON; nothing was sent");
  }
  return sendConfig(client, *document);
}

[[noreturn]] void watchStatus(const ControlClient& client) {
  const bool terminal = ::isatty(STDOUT_FILENO) == 1;
  while (true) {
    if (terminal) {
      std::cout << "\x1b[H\x1b[2J";
    }
    auto status = fetchStatus(client);
    if (auto* shown = std::get_if<nimbrel::FanStatus>(&status)) {
      std::cout << nimbrelctl::statusTable(*shown);
    }
    std::cout << "(every " << kWatchPeriod.count() << " s; Ctrl-C to stop)\n" << std::flush;
    std::this_thread::sleep_for(kWatchPeriod);
  }
}

}  // namespace

namespace {

int run(int argc, char** argv) {
  CLI::App app{"nimbrelctl: show the fan daemon's status and change its configuration"};
  // At most one command here; that there is one is checked after parsing, so that an unknown word is
  // reported as unknown rather than as a missing command.
  app.require_subcommand(0, 1);
  app.fallthrough();
  std::string socketPath = nimbrel::ControlWire::socketPath();
  app.add_option("--socket", socketPath, "The daemon's control socket")->capture_default_str();
  app.footer("Exit status: 0 done, 1 refused (by the daemon or here), 2 the daemon cannot be reached.");

  bool asJson = false;
  auto* status = app.add_subcommand("status", "Show the current status");
  status->add_flag("--json", asJson, "Print the status document exactly as the daemon sent it");

  std::string source;
  auto* apply = app.add_subcommand("apply", "Send a configuration document unchanged and report the answer");
  apply->add_option("FILE", source, "The document, or - for standard input")->required();

  std::vector<std::string> assignments;
  auto* set = app.add_subcommand("set", "Change named settings of the configuration in force and apply it");
  set->add_option("NAME=VALUE", assignments, "Names: " + nimbrelctl::ConfigEdit::names())->required();

  auto* watch = app.add_subcommand("watch", "Show the status every two seconds until interrupted");

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    // --help ends here with 0 and prints the help; a bad command line is one line and counts as refused.
    if (error.get_exit_code() == 0) {
      return app.exit(error) == 0 ? kExitDone : kExitRefused;
    }
    return fail(kExitRefused, std::string(error.what()) + " (see nimbrelctl --help)");
  }

  if (app.get_subcommands().empty()) {
    return fail(kExitRefused, "a command is required: status, apply, set or watch (see nimbrelctl --help)");
  }
  const ControlClient client(socketPath);
  if (*status) {
    return showStatus(client, asJson);
  }
  if (*apply) {
    return applyFile(client, source);
  }
  if (*set) {
    return setMembers(client, assignments);
  }
  if (*watch) {
    watchStatus(client);
  }
  return kExitRefused;
}

}  // namespace

int main(int argc, char** argv) {
  // Failures are values everywhere below; what could still throw is running out of memory.
  try {
    return run(argc, argv);
  } catch (...) {
    (void)std::fputs("nimbrelctl: failed unexpectedly (out of memory?)\n", stderr);
    return kExitRefused;
  }
}
