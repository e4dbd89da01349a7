// The daemon's start-up, tick and stop.
#include "Helper/Daemon.hpp"

#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <utility>

#include "Helper/Log.hpp"
#include "Helper/MainBundle.hpp"
#include "Helper/Publication.hpp"
#include "Shared/SMC/SMC.hpp"

namespace nimbrel {

namespace {

constexpr uid_t kRootUserID = 0;
constexpr std::string_view kStopSignalReason = "stopping";
// SIGTERM first: the order of the signal sources is part of the start-up.
constexpr int kStopSignals[] = {SIGTERM, SIGINT};

[[noreturn]] void refuse(std::string_view message) {
  log(message);
  std::exit(Daemon::kExitRefused);
}

void refuseUnlessRoot() {
  if (getuid() != kRootUserID) {
    refuse("NimbrelHelper must be started by launchd as root");
  }
}

std::shared_ptr<SMC> openSMCOrRefuse() {
  std::shared_ptr<SMC> smc = SMC::open();
  if (!smc) {
    refuse("cannot open AppleSMC");
  }
  return smc;
}

std::uint64_t nanosecondsOf(std::chrono::nanoseconds duration) {
  return static_cast<std::uint64_t>(duration.count());
}

}  // namespace

void Daemon::run(int argc, char** argv) {
  refuseUnlessRoot();
  std::shared_ptr<SMC> smc = openSMCOrRefuse();
  // Never deleted: exit() runs from a main-queue work item while the listener's threads may still
  // reach the service, which refers to the controller.
  auto* daemon = new Daemon(std::make_unique<FanController>(std::move(smc)));
  publishControlInterface(*daemon->controller_);
  daemon->watchStopSignals();
  daemon->recordExecutable(argc, argv);
  log(startLine(mainBundleVersion()));
  daemon->startTimer();
  dispatch_main();
}

std::string Daemon::startLine(const std::optional<std::string>& version) {
  return "NimbrelHelper " + version.value_or("?") + " started";
}

std::optional<std::string> Daemon::executablePathFrom(std::optional<std::string> bundlePath, int argc, char** argv) {
  if (bundlePath) {
    return bundlePath;
  }
  if (argc >= 1 && argv != nullptr && argv[0] != nullptr) {
    return std::string(argv[0]);
  }
  return std::nullopt;
}

Daemon::Daemon(std::unique_ptr<FanController> controller) : controller_(std::move(controller)) {}

void Daemon::watchStopSignals() {
  // Ignored at process level, so that the stop runs as a main-queue work item and never inside an
  // asynchronous signal handler.
  for (const int signalNumber : kStopSignals) {
    (void)std::signal(signalNumber, SIG_IGN);
  }
  for (const int signalNumber : kStopSignals) {
    dispatch_source_t source = dispatch_source_create(
        DISPATCH_SOURCE_TYPE_SIGNAL, static_cast<std::uintptr_t>(signalNumber), 0, dispatch_get_main_queue());
    dispatch_set_context(source, this);
    dispatch_source_set_event_handler_f(source, onStopSignal);
    dispatch_resume(source);
    signalSources_.push_back(source);
  }
}

void Daemon::recordExecutable(int argc, char** argv) {
  const std::optional<std::string> path = executablePathFrom(mainBundleExecutablePath(), argc, argv);
  // Without a path there is nothing to watch, just as when stat fails now.
  const std::optional<ExecutableStamp> startedFrom = path ? stampExecutable(*path) : std::nullopt;
  ticks_.emplace(path.value_or(std::string()), startedFrom);
}

void Daemon::startTimer() {
  timer_ = dispatch_source_create(DISPATCH_SOURCE_TYPE_TIMER, 0, 0, dispatch_get_main_queue());
  dispatch_source_set_timer(timer_, dispatch_time(DISPATCH_TIME_NOW, 0), nanosecondsOf(kTickPeriod),
                            nanosecondsOf(kTickLeeway));
  dispatch_set_context(timer_, this);
  dispatch_source_set_event_handler_f(timer_, onTick);
  dispatch_resume(timer_);
}

void Daemon::tick() {
  if (const std::optional<std::string_view> reason = ticks_->advance()) {
    stop(*reason);
  }
  controller_->step();
}

void Daemon::stop(std::string_view reason) {
  controller_->release(reason);
  std::exit(kExitStopped);
}

void Daemon::onTick(void* context) {
  static_cast<Daemon*>(context)->tick();
}

void Daemon::onStopSignal(void* context) {
  static_cast<Daemon*>(context)->stop(kStopSignalReason);
}

}  // namespace nimbrel
