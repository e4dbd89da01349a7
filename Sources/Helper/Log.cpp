// The log line: UTC timestamp from the calendar arithmetic of <chrono>, and a write to standard error
// that cannot stop the daemon.
#include "Helper/Log.hpp"

#include <pthread.h>
#include <unistd.h>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <csignal>
#include <cstdio>

namespace nimbrel {
namespace {

constexpr int kStandardError = 2;
// Enough for the digits of the largest double (309), a sign and slack.
constexpr std::size_t kWholeNumberBufferBytes = 330;

void appendDigits(std::string& text, long long value, int width) {
  std::array<char, 24> digits{};
  const auto [end, error] = std::to_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc{}) {
    return;
  }
  const auto length = static_cast<int>(end - digits.data());
  text.append(static_cast<std::size_t>(width > length ? width - length : 0), '0');
  text.append(digits.data(), end);
}

std::string timestamp(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  const auto second = floor<seconds>(when);
  const auto day = floor<days>(second);
  const year_month_day date{day};
  const hh_mm_ss time{second - day};
  std::string text;
  text.reserve(20);
  appendDigits(text, int{date.year()}, 4);
  text += '-';
  appendDigits(text, unsigned{date.month()}, 2);
  text += '-';
  appendDigits(text, unsigned{date.day()}, 2);
  text += 'T';
  appendDigits(text, time.hours().count(), 2);
  text += ':';
  appendDigits(text, time.minutes().count(), 2);
  text += ':';
  appendDigits(text, time.seconds().count(), 2);
  text += 'Z';
  return text;
}

// While SIGPIPE is blocked for this thread, a write to a pipe without reader fails with EPIPE and
// leaves the signal pending instead of ending the process. A pending SIGPIPE that we caused is
// consumed before the old mask returns; one that was pending before is left for its owner.
class SigpipeBlock {
 public:
  SigpipeBlock() {
    sigemptyset(&pipeOnly_);
    sigaddset(&pipeOnly_, SIGPIPE);
    wasPending_ = pending();
    blocked_ = pthread_sigmask(SIG_BLOCK, &pipeOnly_, &previous_) == 0;
  }
  ~SigpipeBlock() {
    if (!blocked_) {
      return;
    }
    // A write's SIGPIPE is pending for this thread alone, so once sigpending shows it, sigwait takes
    // it without waiting (sigtimedwait would do as well, but Apple's C library has none).
    if (brokePipe_ && !wasPending_ && pending()) {
      int taken = 0;
      sigwait(&pipeOnly_, &taken);
    }
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;

  void noteBrokenPipe() { brokePipe_ = true; }

 private:
  static bool pending() {
    sigset_t signals;
    sigemptyset(&signals);
    return sigpending(&signals) == 0 && sigismember(&signals, SIGPIPE) == 1;
  }

  sigset_t pipeOnly_{};
  sigset_t previous_{};
  bool wasPending_ = false;
  bool blocked_ = false;
  bool brokePipe_ = false;
};

void writeAll(int fd, std::string_view bytes) {
  SigpipeBlock guard;
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(written));
      continue;
    }
    if (written < 0 && errno == EINTR) {
      continue;
    }
    if (written < 0 && errno == EPIPE) {
      guard.noteBrokenPipe();
    }
    return;  // closed, full, broken or would block: the line is dropped
  }
}

}  // namespace

void log(std::string_view message) {
  const int savedErrno = errno;
  writeAll(kStandardError, logLine(std::chrono::system_clock::now(), message));
  errno = savedErrno;
}

std::string logLine(std::chrono::system_clock::time_point when, std::string_view message) {
  std::string line = timestamp(when);
  line.reserve(line.size() + 1 + message.size() + 1);
  line += ' ';
  line += message;
  line += '\n';
  return line;
}

std::string wholeNumberText(double value) {
  if (std::isnan(value)) {
    return "nan";
  }
  if (std::isinf(value)) {
    return value > 0 ? "inf" : "-inf";
  }
  const double whole = std::trunc(value);
  if (whole == 0) {
    return "0";
  }
  // printf's "%.0f" gives the exact digits of a whole double. (The floating-point std::to_chars would
  // too, but Apple's C++ library has it only from macOS 13.3 on.)
  std::array<char, kWholeNumberBufferBytes> digits{};
  const int length = std::snprintf(digits.data(), digits.size(), "%.0f", whole);
  if (length <= 0 || static_cast<std::size_t>(length) >= digits.size()) {
    return "nan";
  }
  return std::string(digits.data(), static_cast<std::size_t>(length));
}

}  // namespace nimbrel
