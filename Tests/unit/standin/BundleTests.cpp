// The stand-in's main bundle: the running program's path and the build's version text, with the
// hooks that make the version absent or not a text.
#include <CoreFoundation/CoreFoundation.h>
#include <unistd.h>

#include <array>

#include "StandInFixture.hpp"
#include "nimbrel/BuildSettings.hpp"

namespace {

using standintest::StandIn;

// Converts the executable URL with resolution against its base into a 4096-byte buffer. It gives
// an empty string if there is no URL or the conversion fails.
std::string executablePath() {
  CFURLRef url = CFBundleCopyExecutableURL(CFBundleGetMainBundle());
  if (url == nullptr) {
    return {};
  }
  std::array<std::uint8_t, 4096> buffer{};
  const bool ok = CFURLGetFileSystemRepresentation(url, 1, buffer.data(), buffer.size()) != 0;
  // The URL came from a Copy call, so it is released here; without that, expectBalanced would
  // fail.
  CFRelease(url);
  return ok ? std::string(reinterpret_cast<const char*>(buffer.data())) : std::string();
}

TEST_F(StandIn, ExecutableURLIsTheRunningProgramsPathOrTheOverride) {
  std::array<char, 4096> own{};
  // readlink does not add a terminator, so one byte is kept free and the string is built from the
  // returned length.
  const ssize_t length = readlink("/proc/self/exe", own.data(), own.size() - 1);
  ASSERT_GT(length, 0);
  EXPECT_EQ(executablePath(), std::string(own.data(), static_cast<std::size_t>(length)));
  standin::setExecutablePathOverride("/usr/local/libexec/NimbrelHelper");
  EXPECT_EQ(executablePath(), "/usr/local/libexec/NimbrelHelper");
  // Clearing the override restores the real path for later tests.
  standin::setExecutablePathOverride(std::nullopt);
  expectBalanced();
}

TEST_F(StandIn, FileSystemRepresentationNeedsRoomForTheTerminator) {
  standin::setExecutablePathOverride("/bin/abc");
  CFURLRef url = CFBundleCopyExecutableURL(CFBundleGetMainBundle());
  std::array<std::uint8_t, 9> buffer{};
  // "/bin/abc" is 8 bytes: a buffer of 8 leaves no room for the terminator and fails, while 9
  // succeeds.
  EXPECT_FALSE(CFURLGetFileSystemRepresentation(url, 1, buffer.data(), 8));
  EXPECT_TRUE(CFURLGetFileSystemRepresentation(url, 1, buffer.data(), 9));
  CFRelease(url);
  standin::setExecutablePathOverride(std::nullopt);
  expectBalanced();
}

TEST_F(StandIn, VersionEntryIsTheBuildsVersionUnlessATestChangesIt) {
  // A Get call, so the returned value is not released here.
  auto entry = [] {
    return CFBundleGetValueForInfoDictionaryKey(CFBundleGetMainBundle(), CFSTR("CFBundleShortVersionString"));
  };
  CFTypeRef version = entry();
  ASSERT_NE(version, nullptr);
  ASSERT_EQ(CFGetTypeID(version), CFStringGetTypeID());
  EXPECT_STREQ(CFStringGetCStringPtr(static_cast<CFStringRef>(version), kCFStringEncodingUTF8),
               nimbrel::build::kVersion);
  standin::setBundleVersionEntry(standin::VersionEntry::number);
  EXPECT_EQ(CFGetTypeID(entry()), CFNumberGetTypeID());
  standin::setBundleVersionEntry(standin::VersionEntry::absent);
  EXPECT_EQ(entry(), nullptr);
  // Restores the build's version so later tests see the default entry.
  standin::setBundleVersionEntry(standin::VersionEntry::buildVersion);
  // Only the version key is served; another key such as the identifier gives null.
  EXPECT_EQ(CFBundleGetValueForInfoDictionaryKey(CFBundleGetMainBundle(), CFSTR("CFBundleIdentifier")), nullptr);
  expectBalanced();  // the bundle owns what a Get hands out
}

}  // namespace
