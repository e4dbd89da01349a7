// What start-up takes from the platform: the start line's version, the executable path and its
// fallback, and the main bundle's answers through the stand-in (each copied URL released once).
#include <gtest/gtest.h>
#include <standin/Inspect.hpp>

#include <optional>
#include <string>
#include <vector>

#include "Helper/Daemon.hpp"
#include "Helper/MainBundle.hpp"
#include "nimbrel/BuildSettings.hpp"

namespace nimbrel {
namespace {

// An empty version is printed as it is, leaving two spaces; only a missing version becomes "?".
TEST(DaemonStartTest, StartLineShowsTheVersionOrAQuestionMark) {
  EXPECT_EQ(Daemon::startLine(std::string("2.4.1")), "NimbrelHelper 2.4.1 started");
  EXPECT_EQ(Daemon::startLine(std::nullopt), "NimbrelHelper ? started");
  EXPECT_EQ(Daemon::startLine(std::string()), "NimbrelHelper  started");
}

TEST(DaemonStartTest, ExecutablePathPrefersTheBundleAndFallsBackToTheFirstArgument) {
  // Writable char arrays, because argv is char** rather than pointers to const.
  char program[] = "./bin/../NimbrelHelper";
  char option[] = "--ignored";
  char* withArguments[] = {program, option, nullptr};
  char* noArguments[] = {nullptr};
  struct Case {
    const char* name;
    std::optional<std::string> bundle;
    int argc;
    char** argv;
    std::optional<std::string> expected;
  };
  // The bundle path and the first argument both come back unchanged, with "." and ".." left in. A
  // zero count, a null vector or a null first entry give no path.
  const std::vector<Case> cases = {
      {"bundle path wins", "/Library/Helper/NimbrelHelper", 2, withArguments, "/Library/Helper/NimbrelHelper"},
      {"bundle path unchanged", "rel/./x/../NimbrelHelper", 2, withArguments, "rel/./x/../NimbrelHelper"},
      {"first argument unchanged", std::nullopt, 2, withArguments, "./bin/../NimbrelHelper"},
      {"no arguments at all", std::nullopt, 0, noArguments, std::nullopt},
      {"no argument vector", std::nullopt, 1, nullptr, std::nullopt},
      {"null first argument", std::nullopt, 1, noArguments, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Daemon::executablePathFrom(c.bundle, c.argc, c.argv), c.expected) << c.name;
  }
}

class MainBundleTest : public ::testing::Test {
 protected:
  void SetUp() override { standin::resetInspection(); }
  void TearDown() override {
    standin::setBundleVersionEntry(standin::VersionEntry::buildVersion);
    standin::setExecutablePathOverride(std::nullopt);
    EXPECT_EQ(standin::liveObjectCount(), 0U) << "a copied object was not released";
    EXPECT_EQ(standin::overReleaseCount(), 0U);
    EXPECT_EQ(standin::deadUseCount(), 0U);
  }
};

TEST_F(MainBundleTest, VersionIsTheEntryOnlyWhenItIsText) {
  struct Case {
    standin::VersionEntry entry;
    std::optional<std::string> expected;
  };
  // Only a text entry is returned; a missing entry and a numeric one both give no version.
  const std::vector<Case> cases = {
      {standin::VersionEntry::buildVersion, std::string(build::kVersion)},
      {standin::VersionEntry::absent, std::nullopt},
      {standin::VersionEntry::number, std::nullopt},
  };
  for (const Case& c : cases) {
    standin::setBundleVersionEntry(c.entry);
    EXPECT_EQ(mainBundleVersion(), c.expected) << static_cast<int>(c.entry);
  }
}

TEST_F(MainBundleTest, ExecutablePathIsReportedUnchanged) {
  // A path with "..", a relative path, and paths with a space or a non-ASCII letter all come back
  // exactly as set.
  for (const std::string path : {"/opt/nimbrel/../nimbrel/NimbrelHelper", "relative/NimbrelHelper", "/a b/ü"}) {
    standin::setExecutablePathOverride(path);
    EXPECT_EQ(mainBundleExecutablePath(), path);
  }
  standin::setExecutablePathOverride(std::nullopt);
  // With no override the real executable is reported. It is compared with /proc/self/exe by
  // equivalence, so any spelling of the same file passes.
  const std::optional<std::string> own = mainBundleExecutablePath();
  ASSERT_TRUE(own.has_value());
  EXPECT_TRUE(std::filesystem::equivalent(*own, "/proc/self/exe")) << *own;
}

}  // namespace
}  // namespace nimbrel
