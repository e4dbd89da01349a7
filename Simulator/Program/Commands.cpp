// The sub-commands of nimbrel-sim (Program/Commands.hpp).
#include "Program/Commands.hpp"

#include <signal.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <iostream>
#include <optional>

#include <standin/SocketMachine.hpp>
#include <standin/Wire.hpp>

#include "Library/Control.hpp"
#include "Library/MachineServer.hpp"
#include "Library/SimulatedMac.hpp"

namespace nimsim {

namespace {

// Exit 2 means bad usage or a request the simulator rejected. Exit 1 means the simulator could not
// be started, reached or understood.
constexpr int kExitUsage = 2;
constexpr int kExitFailure = 1;
// Fan numbers are single key digits, so at most ten fans (0 to 9).
constexpr int kMaxFans = 10;
constexpr double kHighestRPM = 100000;
// 600000 ms is ten minutes.
constexpr double kLongestUnlockMs = 600000;
// Long enough that a daemon visibly retries the mode, well inside its ten seconds of attempts.
constexpr int kDefaultUnlockMs = 750;

constexpr const char* kServeHelp =
    "usage: nimbrel-sim serve [--fans N] [--fan-min RPM] [--fan-max RPM] [--unlock-ms MS] [--socket PATH]\n"
    "\n"
    "Serves the simulated Mac on its socket (default /run/nimbrel-sim/machine.sock, folder created) until\n"
    "SIGTERM or SIGINT. Prints one line when ready.\n"
    "\n"
    "  --fans N         number of fans, 0 to 10 (default 2; 0 is a Mac without fans)\n"
    "  --fan-min RPM    every fan's lowest speed (default 1200)\n"
    "  --fan-max RPM    every fan's highest speed (default 6000)\n"
    "  --unlock-ms MS   time after Ftst becomes 1 before a mode key accepts 1 (default 750)\n"
    "  --socket PATH    serve on PATH instead\n";

constexpr const char* kStateHelp =
    "usage: nimbrel-sim state [--socket PATH]\n"
    "\n"
    "Prints the running simulator's state as one JSON object: \"fans\" (each with \"actual\", \"target\",\n"
    "\"min\", \"max\" in rpm and \"mode\", the mode key's byte), \"ftst\", \"chipTemp\", \"power\",\n"
    "\"idleSeconds\" and \"exchanges\" (SMC exchanges served since start).\n";

// Built at run time because it joins the settings and fault lists from the library.
std::string setHelp() {
  return "usage: nimbrel-sim set [--socket PATH] NAME=VALUE…\n"
         "\n"
         "Changes the running simulator's scenario. Every assignment is checked first; if one is bad,\n"
         "nothing changes.\n"
         "\n" +
         settingsHelp() + "\nfaults (fault=NAME; KEY is an SMC key such as F0Md):\n" + faultHelp();
}

// A help flag anywhere wins, even where it sits as an option's value, as in "--socket -h".
bool wantsHelp(const std::vector<std::string>& arguments) {
  for (const std::string& argument : arguments) {
    if (argument == "--help" || argument == "-h") {
      return true;
    }
  }
  return false;
}

// The whole text must be one number inside [low, high], bounds included. "12x", "" and NaN are
// rejected, and std::from_chars also refuses leading spaces and a leading '+'.
std::optional<double> parseNumber(const std::string& text, double low, double high) {
  double value = 0;
  const char* end = text.data() + text.size();
  auto [stop, error] = std::from_chars(text.data(), end, value);
  if (text.empty() || error != std::errc() || stop != end || !std::isfinite(value) || value < low || value > high) {
    return std::nullopt;
  }
  return value;
}

int usageError(const std::string& message) {
  std::cerr << "nimbrel-sim: " << message << " (see --help)\n";
  return kExitUsage;
}

// Applies one "--name value" option of serve; an error message when it is bad.
std::optional<std::string> applyServeOption(const std::string& name, const std::string& value, Options& options,
                                            std::string& socketPath) {
  // The socket path is taken as given. No check is made here.
  if (name == "--socket") {
    socketPath = value;
    return std::nullopt;
  }
  if (name == "--fans") {
    auto fans = parseNumber(value, 0, kMaxFans);
    // A fractional count is refused: "2.5" fails, while "2.0" is accepted as 2.
    if (!fans || std::trunc(*fans) != *fans) {
      return "--fans takes a whole number from 0 to 10";
    }
    options.fanCount = static_cast<int>(*fans);
  } else if (name == "--fan-min" || name == "--fan-max") {
    auto rpm = parseNumber(value, 0, kHighestRPM);
    if (!rpm) {
      return name + " takes a speed in rpm from 0 to 100000";
    }
    (name == "--fan-min" ? options.fanMinRPM : options.fanMaxRPM) = *rpm;
  } else if (name == "--unlock-ms") {
    auto ms = parseNumber(value, 0, kLongestUnlockMs);
    if (!ms) {
      return "--unlock-ms takes milliseconds from 0 to 600000";
    }
    // Fractional milliseconds are truncated, so "750.9" becomes 750.
    options.unlockDelay = std::chrono::milliseconds(static_cast<long>(*ms));
  } else {
    return "unknown option '" + name + "'";
  }
  return std::nullopt;
}

// Takes "--socket PATH" out of the arguments.
std::optional<std::string> takeSocketOption(std::vector<std::string>& arguments, std::string& socketPath) {
  // Only the first "--socket PATH" pair is removed. A second one stays in the arguments: set
  // forwards it to the simulator, and state rejects it.
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    if (arguments[i] != "--socket") {
      continue;
    }
    // A trailing "--socket" with nothing after it is an error.
    if (i + 1 >= arguments.size()) {
      return "--socket needs a path";
    }
    socketPath = arguments[i + 1];
    arguments.erase(arguments.begin() + static_cast<long>(i), arguments.begin() + static_cast<long>(i) + 2);
    return std::nullopt;
  }
  return std::nullopt;
}

// Only returns once SIGTERM or SIGINT is pending. This depends on the caller having blocked both,
// so they wait here instead of killing the process.
int waitForStopSignal() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  int received = 0;
  sigwait(&signals, &received);
  return received;
}

// Sends one control request to the serving simulator and prints its answer.
int runRemote(const std::string& socketPath, const std::vector<std::string>& command) {
  std::unique_ptr<standin::SocketMachine> machine = standin::SocketMachine::connect(socketPath);
  if (!machine) {
    std::cerr << "nimbrel-sim: no simulator is serving on " << socketPath << " (start 'nimbrel-sim serve')\n";
    return kExitFailure;
  }
  standin::wire::Writer writer;
  // The control frame is an op byte, an argument count, then each argument as text.
  writer.u8(static_cast<std::uint8_t>(standin::wire::Op::control));
  writer.u32(static_cast<std::uint32_t>(command.size()));
  for (const std::string& argument : command) {
    writer.text(argument);
  }
  std::optional<standin::Bytes> reply = machine->request(writer.bytes());
  if (!reply) {
    std::cerr << "nimbrel-sim: the simulator on " << socketPath << " did not answer\n";
    return kExitFailure;
  }
  standin::wire::Reader reader(*reply);
  // The answer is a status byte then a text. Status 0 means the simulator refused, and its text
  // goes to stderr with the usage exit code.
  auto ok = reader.u8();
  auto text = reader.text();
  if (!ok || !text) {
    std::cerr << "nimbrel-sim: the simulator on " << socketPath << " gave a malformed answer\n";
    return kExitFailure;
  }
  if (*ok == 0) {
    std::cerr << "nimbrel-sim: " << *text << '\n';
    return kExitUsage;
  }
  // A successful empty answer prints nothing.
  if (!text->empty()) {
    std::cout << *text << '\n';
  }
  return 0;
}

}  // namespace

int serveCommand(const std::vector<std::string>& arguments) {
  if (wantsHelp(arguments)) {
    std::cout << kServeHelp;
    return 0;
  }
  Options options;
  // The served Mac runs on the steady clock so the simulation follows real time. Options otherwise
  // defaults to a manual clock.
  options.clock = ClockKind::steady;
  options.unlockDelay = std::chrono::milliseconds(kDefaultUnlockMs);
  std::string socketPath = standin::wire::kMachineSocketPath;
  // Options come in name/value pairs, so a final name with no value, such as a lone "--fans", is a
  // usage error.
  for (std::size_t i = 0; i < arguments.size(); i += 2) {
    if (i + 1 >= arguments.size()) {
      return usageError("'" + arguments[i] + "' needs a value");
    }
    if (auto error = applyServeOption(arguments[i], arguments[i + 1], options, socketPath)) {
      return usageError(*error);
    }
  }
  // Equal minimum and maximum speeds are allowed.
  if (options.fanMaxRPM < options.fanMinRPM) {
    return usageError("--fan-max is below --fan-min");
  }
  // Blocked before the server's thread starts, so that only sigwait below ever takes them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  std::string error;
  std::unique_ptr<MachineServer> server =
      MachineServer::start(std::make_shared<SimulatedMac>(options), socketPath, error);
  if (!server) {
    std::cerr << "nimbrel-sim: " << error << '\n';
    return kExitFailure;
  }
  // std::endl flushes, so a script waiting for the ready line sees it at once.
  std::cout << "nimbrel-sim: serving on " << socketPath << " (" << options.fanCount << " fans)" << std::endl;
  waitForStopSignal();
  // Stops the server explicitly once a signal arrives, before returning.
  server->stop();
  return 0;
}

int setCommand(const std::vector<std::string>& arguments) {
  if (wantsHelp(arguments)) {
    std::cout << setHelp();
    return 0;
  }
  // Works on a copy so that the socket option can be removed before forwarding.
  std::vector<std::string> rest = arguments;
  std::string socketPath = standin::wire::kMachineSocketPath;
  if (auto error = takeSocketOption(rest, socketPath)) {
    return usageError(*error);
  }
  if (rest.empty()) {
    return usageError("set needs at least one NAME=VALUE");
  }
  // "set" goes first as the control command's name, followed by the assignments.
  rest.insert(rest.begin(), "set");
  return runRemote(socketPath, rest);
}

int stateCommand(const std::vector<std::string>& arguments) {
  if (wantsHelp(arguments)) {
    std::cout << kStateHelp;
    return 0;
  }
  std::vector<std::string> rest = arguments;
  std::string socketPath = standin::wire::kMachineSocketPath;
  if (auto error = takeSocketOption(rest, socketPath)) {
    return usageError(*error);
  }
  if (!rest.empty()) {
    return usageError("state takes no arguments");
  }
  // The state request carries just the command name.
  return runRemote(socketPath, {"state"});
}

}  // namespace nimsim
