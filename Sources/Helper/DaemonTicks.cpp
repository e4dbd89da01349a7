// The update watch: stat() of the executable and its comparison with the file started from.
#include "Helper/DaemonTicks.hpp"

#include <sys/stat.h>

#include <utility>

namespace nimbrel {

namespace {

// Apple names the modification time st_mtimespec, Linux st_mtim; the compiler picks whichever the
// platform's struct stat has.
template <typename Stat>
std::int64_t modificationSeconds(const Stat& info) {
  if constexpr (requires { info.st_mtimespec; }) {
    return static_cast<std::int64_t>(info.st_mtimespec.tv_sec);
  } else {
    return static_cast<std::int64_t>(info.st_mtim.tv_sec);
  }
}

}  // namespace

std::optional<ExecutableStamp> stampExecutable(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    return std::nullopt;
  }
  return ExecutableStamp{static_cast<std::uint64_t>(info.st_ino), modificationSeconds(info)};
}

std::optional<std::string_view> updateWatchReason(const ExecutableStamp& startedFrom,
                                                  const std::optional<ExecutableStamp>& now) {
  if (!now) {
    return kReasonRemoved;
  }
  if (*now != startedFrom) {
    return kReasonReplaced;
  }
  return std::nullopt;
}

DaemonTicks::DaemonTicks(std::string executablePath, std::optional<ExecutableStamp> startedFrom, Stamper stamper)
    : executablePath_(std::move(executablePath)), startedFrom_(startedFrom), stamper_(std::move(stamper)) {
  if (!stamper_) {
    stamper_ = stampExecutable;
  }
}

std::optional<std::string_view> DaemonTicks::advance() {
  ++ticks_;
  if (!isWatchTick()) {
    return std::nullopt;
  }
  return updateWatchReason(*startedFrom_, stamper_(executablePath_));
}

}  // namespace nimbrel
