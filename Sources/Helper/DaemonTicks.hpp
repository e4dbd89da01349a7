// The tick count and the update watch of the daemon: every fifth tick the executable file it was
// started from is examined, and a removed or replaced file is a reason to stop.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace nimbrel {

// Which file a path names, as far as the update watch cares: its inode number and the whole seconds
// of its modification time. Nanoseconds, device, size and content play no part.
struct ExecutableStamp {
  std::uint64_t inode = 0;
  std::int64_t seconds = 0;
  bool operator==(const ExecutableStamp&) const = default;
};

inline constexpr std::string_view kReasonRemoved = "app was removed";
inline constexpr std::string_view kReasonReplaced = "binary replaced by an update";

// stat() on `path` (following symbolic links); none when stat fails for any cause.
std::optional<ExecutableStamp> stampExecutable(const std::string& path);

// The stop reason when the file now (none: stat failed) differs from the one started from.
std::optional<std::string_view> updateWatchReason(const ExecutableStamp& startedFrom,
                                                  const std::optional<ExecutableStamp>& now);

class DaemonTicks {
 public:
  static constexpr std::int64_t kWatchEveryTicks = 5;
  using Stamper = std::function<std::optional<ExecutableStamp>(const std::string&)>;

  // Without `startedFrom` the watch never runs. `stamper` examines the file (stat; scripted in tests).
  DaemonTicks(std::string executablePath, std::optional<ExecutableStamp> startedFrom,
              Stamper stamper = stampExecutable);

  // Counts one tick; on a watch tick, the stop reason when the file was removed or replaced. No
  // reason means the tick goes on with its control step.
  std::optional<std::string_view> advance();

  std::int64_t ticks() const { return ticks_; }
  const std::string& executablePath() const { return executablePath_; }
  const std::optional<ExecutableStamp>& startedFrom() const { return startedFrom_; }

 private:
  bool isWatchTick() const { return startedFrom_.has_value() && ticks_ % kWatchEveryTicks == 0; }

  std::string executablePath_;
  std::optional<ExecutableStamp> startedFrom_;
  Stamper stamper_;
  std::int64_t ticks_ = 0;
};

}  // namespace nimbrel
