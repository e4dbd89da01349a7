// The tick count and the update watch: which ticks examine the executable, and what a removed or
// replaced file gives, first with a scripted stat, then with real files.
#include "Helper/DaemonTicks.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace nimbrel {
namespace {

// The stamp taken at start: inode 4242, modified at 1'700'000'000 whole seconds.
constexpr ExecutableStamp kStarted{4242, 1'700'000'000};

// Any difference in inode or seconds, earlier times included, means replaced. A failed stat (no
// stamp) means removed, and equal stamps give no reason.
TEST(UpdateWatchReasonTest, ComparesOnlyInodeAndWholeSeconds) {
  struct Case {
    const char* name;
    std::optional<ExecutableStamp> now;
    std::optional<std::string_view> reason;
  };
  const std::vector<Case> cases = {
      {"unchanged", kStarted, std::nullopt},
      {"new inode", ExecutableStamp{4243, kStarted.seconds}, kReasonReplaced},
      {"new second", ExecutableStamp{kStarted.inode, kStarted.seconds + 1}, kReasonReplaced},
      {"earlier second", ExecutableStamp{kStarted.inode, kStarted.seconds - 1}, kReasonReplaced},
      {"both new", ExecutableStamp{1, 2}, kReasonReplaced},
      {"stat failed", std::nullopt, kReasonRemoved},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(updateWatchReason(kStarted, c.now), c.reason) << c.name;
  }
  // The two reason texts are pinned here word for word.
  EXPECT_EQ(kReasonRemoved, "app was removed");
  EXPECT_EQ(kReasonReplaced, "binary replaced by an update");
}

// A stat that answers from a script, one entry per call (the last repeats), and records each call.
struct ScriptedStat {
  // One answer per call, in order; once they are used up the last one keeps being returned, so the
  // list must hold at least one entry.
  std::vector<std::optional<ExecutableStamp>> answers;
  std::vector<std::int64_t> calledOnTicks;
  std::vector<std::string> paths;
  // Set after the DaemonTicks is built, because the stamper goes to its constructor; the stamper
  // reads this pointer only when it is called.
  const DaemonTicks* ticks = nullptr;

  DaemonTicks::Stamper stamper() {
    return [this](const std::string& path) {
      // Records the tick count as seen during the call, which shows which ticks trigger a stat.
      calledOnTicks.push_back(ticks->ticks());
      paths.push_back(path);
      // With two answers, for example, the first call uses index 0 and every later call uses index
      // 1.
      const std::size_t index = std::min(calledOnTicks.size() - 1, answers.size() - 1);
      return answers[index];
    };
  }
};

TEST(DaemonTicksTest, WatchesEveryFifthTickAndStopsOnTheFirstChange) {
  struct Case {
    const char* name;
    std::optional<ExecutableStamp> startedFrom;
    std::vector<std::optional<ExecutableStamp>> answers;
    std::int64_t ticksToRun;
    std::vector<std::int64_t> expectedWatchTicks;
    std::optional<std::int64_t> expectedStopTick;
    std::optional<std::string_view> expectedReason;
  };
  // Over 17 ticks the watch runs at 5, 10 and 15. A change ends the run at the tick that saw it,
  // and with no stamp at start stat is never called, even over 23 ticks.
  const std::vector<Case> cases = {
      {"unchanged file", kStarted, {kStarted}, 17, {5, 10, 15}, std::nullopt, std::nullopt},
      {"removed before the first watch", kStarted, {std::nullopt}, 17, {5}, 5, kReasonRemoved},
      {"replaced after the first watch",
       kStarted,
       {kStarted, ExecutableStamp{9, kStarted.seconds}},
       17,
       {5, 10},
       10,
       kReasonReplaced},
      {"touched after two watches",
       kStarted,
       {kStarted, kStarted, ExecutableStamp{kStarted.inode, kStarted.seconds + 60}},
       30,
       {5, 10, 15},
       15,
       kReasonReplaced},
      {"no stamp at start", std::nullopt, {std::nullopt}, 23, {}, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    ScriptedStat stat;
    stat.answers = c.answers;
    // The path contains "..", so the check below shows that it reaches stat unnormalised.
    DaemonTicks ticks("relative/../NimbrelHelper", c.startedFrom, stat.stamper());
    stat.ticks = &ticks;
    std::optional<std::int64_t> stopTick;
    std::optional<std::string_view> reason;
    // The loop stops on the first reason, so stopTick is the tick that detected the change.
    for (std::int64_t n = 0; n < c.ticksToRun && !reason; ++n) {
      reason = ticks.advance();
      if (reason) {
        stopTick = ticks.ticks();
      }
    }
    EXPECT_EQ(stat.calledOnTicks, c.expectedWatchTicks) << c.name;
    EXPECT_EQ(stopTick, c.expectedStopTick) << c.name;
    EXPECT_EQ(reason, c.expectedReason) << c.name;
    for (const std::string& path : stat.paths) {
      EXPECT_EQ(path, "relative/../NimbrelHelper") << c.name << ": the path must be used unchanged";
    }
  }
}

// A file standing for the executable, in a private folder removed afterwards, with the watch's own stat.
class TempExecutable {
 public:
  // mkdtemp replaces the trailing XXXXXX in place with a unique name and creates the folder.
  TempExecutable() {
    std::string pattern = (std::filesystem::temp_directory_path() / "nimbrel-stamp-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
      ADD_FAILURE() << "no temporary folder";
      return;
    }
    folder_ = pattern;
    path_ = (folder_ / "NimbrelHelper").string();
    // The file gets known times, 1'700'000'000 s plus 250 ms, so a case can move the seconds or
    // only the fraction.
    write(path_, "first build");
    setTimes(path_, 1'700'000'000, 250'000'000);
  }
  ~TempExecutable() {
    std::error_code ignored;
    // The error code keeps cleanup quiet when a case has already removed the folder.
    std::filesystem::remove_all(folder_, ignored);
  }
  TempExecutable(const TempExecutable&) = delete;
  TempExecutable& operator=(const TempExecutable&) = delete;

  const std::filesystem::path& folder() const { return folder_; }
  const std::string& path() const { return path_; }

  static void write(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
  }
  // Sets the access and modification times to the same instant; flag 0 follows symbolic links.
  static void setTimes(const std::string& path, std::int64_t seconds, long nanoseconds) {
    const timespec when{static_cast<time_t>(seconds), nanoseconds};
    const timespec times[2] = {when, when};
    EXPECT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }

 private:
  std::filesystem::path folder_;
  std::string path_;
};

TEST(ExecutableStampTest, TheWatchSeesWhatHappenedToTheFile) {
  struct Case {
    const char* name;
    std::function<void(const std::string& path, const std::filesystem::path& folder)> change;
    std::optional<std::string_view> reason;
  };
  const std::vector<Case> cases = {
      {"untouched", [](const std::string&, const std::filesystem::path&) {}, std::nullopt},
      {"rewritten in place within the same second",
       [](const std::string& path, const std::filesystem::path&) {
         // Truncating and rewriting keeps the inode, and 900 ms is still the same whole second, so
         // the watch sees no change.
         TempExecutable::write(path, "second build, same second");
         TempExecutable::setTimes(path, 1'700'000'000, 900'000'000);
       },
       std::nullopt},
      {"same inode, new second",
       [](const std::string& path, const std::filesystem::path&) {
         // Only the seconds move, by one, on the same inode: replaced.
         TempExecutable::setTimes(path, 1'700'000'001, 250'000'000);
       },
       kReasonReplaced},
      {"new file renamed over it, same times",
       [](const std::string& path, const std::filesystem::path& folder) {
         // Same content and times, but a new file, so after the rename the path points to a new
         // inode.
         const std::string fresh = (folder / "update").string();
         TempExecutable::write(fresh, "first build");
         TempExecutable::setTimes(fresh, 1'700'000'000, 250'000'000);
         std::filesystem::rename(fresh, path);
       },
       kReasonReplaced},
      {"removed", [](const std::string& path, const std::filesystem::path&) { std::filesystem::remove(path); },
       kReasonRemoved},
      {"folder removed",
       [](const std::string&, const std::filesystem::path& folder) { std::filesystem::remove_all(folder); },
       kReasonRemoved},
  };
  for (const Case& c : cases) {
    const TempExecutable file;
    // The stamp is taken after setup, like the one the daemon keeps from its start.
    const std::optional<ExecutableStamp> startedFrom = stampExecutable(file.path());
    ASSERT_TRUE(startedFrom.has_value()) << c.name;
    // The 250 ms fraction is dropped; only whole seconds are kept.
    EXPECT_EQ(startedFrom->seconds, 1'700'000'000) << c.name;
    c.change(file.path(), file.folder());
    EXPECT_EQ(updateWatchReason(*startedFrom, stampExecutable(file.path())), c.reason) << c.name;
  }
}

TEST(ExecutableStampTest, FollowsSymbolicLinks) {
  const TempExecutable file;
  const std::string link = (file.folder() / "link").string();
  std::filesystem::create_symlink(file.path(), link);
  // stat follows links, giving the target file's inode to compare with.
  struct stat info {};
  ASSERT_EQ(stat(file.path().c_str(), &info), 0);
  const std::optional<ExecutableStamp> viaLink = stampExecutable(link);
  ASSERT_TRUE(viaLink.has_value());
  EXPECT_EQ(viaLink->inode, static_cast<std::uint64_t>(info.st_ino));
  EXPECT_EQ(viaLink, stampExecutable(file.path()));
  // Removing the target leaves the link dangling, so stamping through it fails.
  std::filesystem::remove(file.path());
  EXPECT_EQ(stampExecutable(link), std::nullopt) << "a dangling link is a removed file";
}

}  // namespace
}  // namespace nimbrel
