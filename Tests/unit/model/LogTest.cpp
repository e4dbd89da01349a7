// The log line byte for byte, as built and as it reaches file descriptor 2, and a standard error that
// is closed, full or broken, which must never stop the process.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>
#include <array>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <string>
#include <vector>

#include "Helper/Log.hpp"

namespace nimbrel {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// Builds a UTC instant from a calendar date plus an offset since midnight, with no time zone
// involved.
system_clock::time_point at(year_month_day date, system_clock::duration sinceMidnight) {
  return sys_days{date} + sinceMidnight;
}

struct LineCase {
  std::string name;
  system_clock::time_point when;
  std::string message;
  std::string expected;
};

TEST(LogLine, IsTimestampSpaceMessageLineFeed) {
  // Seconds are floored. 999 ms past 14:05:09 still prints 14:05:09, and 1 ms before the epoch
  // prints 23:59:59 of the previous day. The NUL case is 20 + 1 + 5 + 1 = 27 bytes.
  const std::vector<LineCase> cases{
      {"example", at(2025y / 3 / 1, 14h + 5min + 9s), "started", "2025-03-01T14:05:09Z started\n"},
      {"fraction dropped", at(2025y / 3 / 1, 14h + 5min + 9s + 999ms), "x", "2025-03-01T14:05:09Z x\n"},
      {"epoch", system_clock::time_point{}, "x", "1970-01-01T00:00:00Z x\n"},
      {"before the epoch", system_clock::time_point{} - 1ms, "x", "1969-12-31T23:59:59Z x\n"},
      {"leap day, end of day", at(2024y / 2 / 29, 23h + 59min + 59s), "x", "2024-02-29T23:59:59Z x\n"},
      {"empty message", at(2030y / 12 / 31, 0s), "", "2030-12-31T00:00:00Z \n"},
      {"embedded line feed", at(2025y / 1 / 2, 3h), "one\ntwo", "2025-01-02T03:00:00Z one\ntwo\n"},
      {"non-ASCII", at(2025y / 1 / 2, 3h),
       "L\xC3\xBC"
       "fter \xE2\x9C\x93",
       "2025-01-02T03:00:00Z L\xC3\xBC"
       "fter \xE2\x9C\x93\n"},
      {"NUL and surrounding spaces kept", at(2025y / 1 / 2, 3h), std::string(" a\0b ", 5),
       std::string("2025-01-02T03:00:00Z  a\0b \n", 27)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(logLine(c.when, c.message), c.expected);
  }
  // 20 timestamp characters, a space and the line feed make 22 bytes for any current time.
  EXPECT_EQ(logLine(system_clock::now(), "").size(), 22U);
}

// Captures what is written to file descriptor 2 while it lives, through a pipe.
class StandardErrorCapture {
 public:
  // fd 2 is saved with dup before dup2 points it at the pipe's write end, so restore can put the
  // original back.
  StandardErrorCapture() {
    EXPECT_EQ(::pipe(fds_), 0);
    saved_ = ::dup(2);
    EXPECT_GE(saved_, 0);
    EXPECT_EQ(::dup2(fds_[1], 2), 2);
  }
  ~StandardErrorCapture() { restore(); }
  StandardErrorCapture(const StandardErrorCapture&) = delete;
  StandardErrorCapture& operator=(const StandardErrorCapture&) = delete;

  // Both write ends, fd 2 and fds_[1], must be closed first, or read would never see end of file.
  // Nothing reads before this, so everything logged must fit in the pipe's buffer.
  std::string finish() {
    restore();
    std::string text;
    char buffer[4096];
    ssize_t got = 0;
    while ((got = ::read(fds_[0], buffer, sizeof buffer)) > 0) {
      text.append(buffer, static_cast<std::size_t>(got));
    }
    return text;
  }

 private:
  // Runs once: saved_ set to -1 makes the destructor's later call do nothing.
  void restore() {
    if (saved_ >= 0) {
      ::dup2(saved_, 2);
      ::close(saved_);
      ::close(fds_[1]);
      saved_ = -1;
    }
  }
  int fds_[2]{-1, -1};
  int saved_ = -1;
};

// Each stamp may come from the second before or after logging, so its 20 characters are matched
// against either. The rest of each line is matched exactly, and offset reaching the total size
// proves the lines are whole, in order and alone.
TEST(Log, WritesEachLineWholeInCallOrder) {
  const std::vector<std::string> messages{"first", "", "two\nlines", "gr\xC3\xBC\xC3\x9F"};
  const auto before = system_clock::now();
  StandardErrorCapture capture;
  for (const auto& message : messages) {
    log(message);
  }
  const std::string written = capture.finish();
  const auto after = system_clock::now();

  std::string expectedBody;
  std::size_t offset = 0;
  for (const auto& message : messages) {
    SCOPED_TRACE(message);
    const std::string line = logLine(before, message);
    ASSERT_GE(written.size(), offset + line.size());
    const std::string stamp = written.substr(offset, 20);
    EXPECT_TRUE(stamp == logLine(before, "").substr(0, 20) || stamp == logLine(after, "").substr(0, 20)) << stamp;
    EXPECT_EQ(written.substr(offset + 20, line.size() - 20), line.substr(20));
    offset += line.size();
  }
  EXPECT_EQ(offset, written.size());
}

// An independent reference line from gmtime_r and strftime; 32 bytes leave room for the
// 20-character stamp and its terminator.
std::string utcLine(std::time_t when, const std::string& message) {
  std::tm parts{};
  ::gmtime_r(&when, &parts);
  std::array<char, 32> text{};
  const std::size_t length = std::strftime(text.data(), text.size(), "%Y-%m-%dT%H:%M:%SZ", &parts);
  return std::string(text.data(), length) + " " + message + "\n";
}

// The zones are far from UTC or not whole hours off it, so any local-time conversion would change
// the printed time. TZ is restored afterwards for later tests.
TEST(Log, TimestampIsUtcWhateverTheTimeZoneSays) {
  const char* previous = std::getenv("TZ");
  const std::string saved = previous == nullptr ? "" : previous;
  for (const char* zone : {"America/St_Johns", "Asia/Kathmandu", "<+14>-14", "UTC"}) {
    SCOPED_TRACE(zone);
    ASSERT_EQ(::setenv("TZ", zone, 1), 0);
    ::tzset();
    EXPECT_EQ(logLine(at(2025y / 3 / 1, 23h + 30min), "zone"), "2025-03-01T23:30:00Z zone\n");
    // The same clock as log() (time() may lag it by a tick, across a second's edge).
    const std::time_t before = system_clock::to_time_t(system_clock::now());
    StandardErrorCapture capture;
    log("zone");
    const std::string written = capture.finish();
    const std::time_t after = system_clock::to_time_t(system_clock::now());
    // The expectation comes from the C library's own UTC conversion, not from the code under test.
    EXPECT_TRUE(written == utcLine(before, "zone") || written == utcLine(after, "zone")) << written;
  }
  if (previous == nullptr) {
    ::unsetenv("TZ");
  } else {
    ::setenv("TZ", saved.c_str(), 1);
  }
  ::tzset();
}

// Child-process checks: each runs in a fork so that a SIGPIPE that escapes kills only the child, and
// each child carries an alarm so that a hang fails the test.
enum class Broken { pipeWithoutReader, closed, deviceFull, pipeWithoutReaderAndPendingSigpipe };

// Reads the pending set, so a SIGPIPE raised while blocked is still seen.
bool sigpipePending() {
  sigset_t pending;
  sigemptyset(&pending);
  return sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
}

// A null new set only reads the calling thread's mask.
bool sigpipeBlocked() {
  sigset_t mask;
  sigemptyset(&mask);
  return pthread_sigmask(SIG_SETMASK, nullptr, &mask) == 0 && sigismember(&mask, SIGPIPE) == 1;
}

// With fd 2 closed, writes fail on a bad descriptor, and /dev/full fails every write as out of
// space. The default path leaves fd 2 on a pipe whose read end is closed, which raises SIGPIPE.
// Each setup failure exits with its own nonzero code.
void breakStandardError(Broken how) {
  if (how == Broken::closed) {
    ::close(2);
    return;
  }
  if (how == Broken::deviceFull) {
    const int full = ::open("/dev/full", O_WRONLY);
    if (full < 0 || ::dup2(full, 2) != 2) {
      ::_exit(13);
    }
    return;
  }
  int fds[2];
  if (::pipe(fds) != 0) {
    ::_exit(10);
  }
  ::close(fds[0]);
  if (::dup2(fds[1], 2) != 2) {
    ::_exit(14);
  }
}

// alarm turns a hang into death by SIGALRM. The default SIGPIPE action makes any SIGPIPE that log
// lets through end the child.
[[noreturn]] void childBody(Broken how) {
  ::alarm(10);
  if (std::signal(SIGPIPE, SIG_DFL) == SIG_ERR) {
    ::_exit(11);
  }
  // In the owner case SIGPIPE is already blocked and pending, and log must leave both exactly as
  // found.
  const bool owner = how == Broken::pipeWithoutReaderAndPendingSigpipe;
  if (owner) {
    sigset_t pipeOnly;
    sigemptyset(&pipeOnly);
    sigaddset(&pipeOnly, SIGPIPE);
    if (pthread_sigmask(SIG_BLOCK, &pipeOnly, nullptr) != 0 || ::raise(SIGPIPE) != 0) {
      ::_exit(12);
    }
  }
  breakStandardError(how);
  log("nobody reads this");
  // A second, long line checks that logging goes on after a failed write.
  log(std::string(100000, 'x'));
  // The caller's mask is back, and a SIGPIPE is pending exactly when it was pending before.
  if (sigpipeBlocked() != owner) {
    ::_exit(3);
  }
  if (sigpipePending() != owner) {
    ::_exit(4);
  }
  ::_exit(0);
}

TEST(Log, BrokenClosedOrFullStandardErrorNeverStopsTheProcess) {
  const std::vector<std::pair<std::string, Broken>> cases{
      {"pipe without reader", Broken::pipeWithoutReader},
      {"closed", Broken::closed},
      {"device full", Broken::deviceFull},
      {"pipe without reader, caller's SIGPIPE pending", Broken::pipeWithoutReaderAndPendingSigpipe},
  };
  for (const auto& [name, how] : cases) {
    SCOPED_TRACE(name);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // childBody never returns, so the child never reaches the rest of the loop or the test
      // framework's teardown.
      childBody(how);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A signal death shows its number; a nonzero exit code names the failed setup step or mask
    // check.
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
}

struct NumberCase {
  double value;
  std::string expected;
};

// 3500.99 gives 3500, and -0.9 gives 0 with no minus sign. 2^63 and 2^64, past 64-bit integer
// range, are still written digit for digit. 9007199254740993 is no double, so it becomes
// 9007199254740992.
TEST(WholeNumberText, TruncatesTowardZeroAndNeverFails) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  const std::vector<NumberCase> cases{
      {0.0, "0"},
      {-0.0, "0"},
      {0.9, "0"},
      {-0.9, "0"},
      {std::numeric_limits<double>::denorm_min(), "0"},
      {1, "1"},
      {3500, "3500"},
      {3500.99, "3500"},
      {-3500.99, "-3500"},
      {4123.5, "4123"},
      {9007199254740993.0, "9007199254740992"},
      {9223372036854775808.0, "9223372036854775808"},
      {-9223372036854775808.0, "-9223372036854775808"},
      {18446744073709551616.0, "18446744073709551616"},
      {1e20, "100000000000000000000"},
      {-1e22, "-10000000000000000000000"},
      {std::numeric_limits<double>::quiet_NaN(), "nan"},
      {kInf, "inf"},
      {-kInf, "-inf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(wholeNumberText(c.value), c.expected);
  }
  // The largest double written in full has 309 digits and no exponent; lowest adds only the minus.
  const std::string largest = wholeNumberText(std::numeric_limits<double>::max());
  EXPECT_EQ(largest.size(), 309U);
  EXPECT_EQ(largest.substr(0, 17), "17976931348623157");
  EXPECT_EQ(largest.find_first_not_of("0123456789"), std::string::npos);
  EXPECT_EQ(wholeNumberText(std::numeric_limits<double>::lowest()), "-" + largest);
}

}  // namespace
}  // namespace nimbrel
