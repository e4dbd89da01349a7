// Timer and signal sources of the stand-in on timerfd and signalfd.
#include "Source.hpp"

#include <pthread.h>
#include <sys/signalfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <csignal>
#include <ctime>
#include <limits>

namespace standin::dispatch {

namespace {

constexpr std::uint64_t kNsPerSecond = 1'000'000'000;
constexpr std::uint64_t kForever = std::numeric_limits<std::uint64_t>::max();

timespec toTimespec(std::uint64_t ns) {
  timespec value{};
  value.tv_sec = static_cast<time_t>(ns / kNsPerSecond);
  value.tv_nsec = static_cast<long>(ns % kNsPerSecond);
  return value;
}

bool watchableSignal(int signalNumber) {
  return signalNumber > 0 && signalNumber < NSIG && signalNumber != SIGKILL && signalNumber != SIGSTOP;
}

}  // namespace

std::uint64_t monotonicNowNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * kNsPerSecond + static_cast<std::uint64_t>(now.tv_nsec);
}

std::unique_ptr<Source> Source::makeTimer() {
  const int fd = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
  if (fd < 0) {
    return nullptr;
  }
  return std::unique_ptr<Source>(new Source(Kind::timer, fd));
}

std::unique_ptr<Source> Source::makeSignal(int signalNumber) {
  if (!watchableSignal(signalNumber)) {
    return nullptr;
  }
  sigset_t mask;
  sigemptyset(&mask);
  sigaddset(&mask, signalNumber);
  // Blocked, the signal stays pending for the signalfd even while its disposition is SIG_IGN: Linux
  // discards an ignored signal only when it is not blocked. Threads started later inherit the mask;
  // threads started earlier must block it themselves, or one of them may take and drop it. The queue's
  // watcher thread reads the descriptor, so a source sees signals sent to the process (kill, launchd,
  // a terminal), not one aimed at another single thread.
  if (pthread_sigmask(SIG_BLOCK, &mask, nullptr) != 0) {
    return nullptr;
  }
  const int fd = signalfd(-1, &mask, SFD_CLOEXEC | SFD_NONBLOCK);
  if (fd < 0) {
    return nullptr;
  }
  return std::unique_ptr<Source>(new Source(Kind::signal, fd));
}

Source::Source(Kind kind, int fd) : kind_(kind), fd_(fd) {}

Source::~Source() {
  close(fd_);
}

void Source::setTimer(std::uint64_t startNs, std::uint64_t intervalNs) {
  if (kind_ != Kind::timer) {
    return;
  }
  itimerspec schedule{};
  if (startNs != kForever) {
    // A zero it_value would disarm the timer; "now" and every past start mean "fire at once".
    const std::uint64_t now = monotonicNowNs();
    schedule.it_value = toTimespec(startNs < now ? now : startNs);
    if (intervalNs != 0 && intervalNs != kForever) {
      schedule.it_interval = toTimespec(intervalNs);
    }
  }
  timerfd_settime(fd_, TFD_TIMER_ABSTIME, &schedule, nullptr);
}

void Source::setHandler(Handler handler) {
  const std::lock_guard guard(lock_);
  handler_ = handler;
}

void Source::setContext(void* context) {
  const std::lock_guard guard(lock_);
  context_ = context;
}

void Source::resume() {
  {
    const std::lock_guard guard(lock_);
    if (resumed_) {
      return;
    }
    resumed_ = true;
  }
  // What fired while suspended is still in the descriptor and is delivered as one run on resume.
  MainQueue::shared().watch(fd_, *this);
}

void Source::onReadable() {
  // Whatever arrives while a run is already queued merges into that run, as missed timer fires and
  // repeated signals do on the real platform; once the run has started, a new arrival queues another.
  if (drain() && !runQueued_.exchange(true)) {
    MainQueue::shared().submit(this, runOnQueue);
  }
}

void Source::runOnQueue(void* self) {
  auto* source = static_cast<Source*>(self);
  source->runQueued_ = false;
  Handler handler = nullptr;
  void* context = nullptr;
  {
    const std::lock_guard guard(source->lock_);
    handler = source->handler_;
    context = source->context_;
  }
  if (handler != nullptr) {
    handler(context);
  }
}

bool Source::drain() {
  if (kind_ == Kind::timer) {
    // The expiration count: however many periods were missed, this is one run of the handler.
    std::uint64_t expirations = 0;
    return read(fd_, &expirations, sizeof expirations) == static_cast<ssize_t>(sizeof expirations) && expirations > 0;
  }
  bool any = false;
  signalfd_siginfo info{};
  while (read(fd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
    any = true;
  }
  return any;
}

}  // namespace standin::dispatch
