// The daemon process: start-up in its fixed order, the two-second tick with the update watch, and the
// stop that hands the fans back before exiting. All of it after start-up runs on the main queue.
#pragma once

#include <dispatch/dispatch.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Helper/DaemonTicks.hpp"
#include "Helper/FanController.hpp"

namespace nimbrel {

class Daemon {
 public:
  static constexpr std::chrono::nanoseconds kTickPeriod = std::chrono::seconds(2);
  static constexpr std::chrono::nanoseconds kTickLeeway{0};
  static constexpr int kExitRefused = 1;
  static constexpr int kExitStopped = 0;

  // Runs the daemon: exits with kExitRefused when not root or without an SMC, otherwise hands the main
  // thread to the main queue for good. The only part of the command line read is argv[0], as the
  // fallback for the executable path.
  [[noreturn]] static void run(int argc, char** argv);

  // "NimbrelHelper <version> started", with "?" when there is no version.
  static std::string startLine(const std::optional<std::string>& version);
  // The main bundle's executable path when given, else the first argument; used unchanged.
  static std::optional<std::string> executablePathFrom(std::optional<std::string> bundlePath, int argc, char** argv);

 private:
  explicit Daemon(std::unique_ptr<FanController> controller);

  void watchStopSignals();
  void recordExecutable(int argc, char** argv);
  void startTimer();

  void tick();
  [[noreturn]] void stop(std::string_view reason);

  static void onTick(void* context);
  static void onStopSignal(void* context);

  // The process-wide state: set during start-up, never released; the process ends only through exit().
  std::unique_ptr<FanController> controller_;
  std::vector<dispatch_source_t> signalSources_;
  std::optional<DaemonTicks> ticks_;
  dispatch_source_t timer_ = nullptr;
};

}  // namespace nimbrel
