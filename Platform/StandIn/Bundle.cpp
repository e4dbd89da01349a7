// The stand-in's main bundle: the running program's own path and the build's version text, with test
// hooks (standin/Inspect.hpp) to change what the bundle reports.
#include <CoreFoundation/CoreFoundation.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>

#include "CFObject.hpp"
#include "nimbrel/BuildSettings.hpp"
#include "standin/Inspect.hpp"

namespace cf = standin::cf;

namespace {

// The only Info.plist key the bundle answers; CFBundleGetValueForInfoDictionaryKey returns null
// for every other key.
constexpr const char* kVersionKey = "CFBundleShortVersionString";

// Test-hook state that the C calls below read; the mutex lets a test change it while other threads
// are inside CFBundle calls.
struct BundleSettings {
  std::mutex mutex;
  // Which value the version key yields; by default it is the build's version text.
  standin::VersionEntry versionEntry = standin::VersionEntry::buildVersion;
  // When set, this path replaces the one read from /proc/self/exe.
  std::optional<std::string> executablePath;
};

// Leaked on purpose, as every stand-in global: it must outlive exit() on other threads.
BundleSettings& settings() {
  static auto* instance = new BundleSettings();
  return *instance;
}

const cf::Object* mainBundle() {
  // The bundle is immortal, so CFBundleGetMainBundle hands out the same pointer on every call,
  // with no reference to release.
  static const cf::Object* bundle = cf::adoptImmortal(new cf::Bundle());
  return bundle;
}

// The values the bundle owns; a Get call hands them out without a reference.
const cf::Object* versionText() {
  static const cf::Object* text = cf::adoptImmortal(new cf::String(nimbrel::build::kVersion));
  return text;
}

const cf::Object* versionNumber() {
  static const cf::Object* number = cf::adoptImmortal(new cf::Number(std::int64_t{1}));
  return number;
}

// readlink adds no terminator, so one byte of the buffer is held back and the string is built from
// the returned length. A failed or empty read yields an empty path, which
// CFBundleCopyExecutableURL turns into null.
std::string ownExecutablePath() {
  std::array<char, 4096> buffer{};
  const ssize_t length = readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
  if (length <= 0) {
    return {};
  }
  return std::string(buffer.data(), static_cast<std::size_t>(length));
}

}  // namespace

namespace standin {

void setBundleVersionEntry(VersionEntry entry) {
  std::lock_guard lock(settings().mutex);
  settings().versionEntry = entry;
}

void setExecutablePathOverride(std::optional<std::string> path) {
  std::lock_guard lock(settings().mutex);
  settings().executablePath = std::move(path);
}

}  // namespace standin

extern "C" {

CFBundleRef CFBundleGetMainBundle(void) {
  return static_cast<CFBundleRef>(const_cast<void*>(static_cast<const void*>(mainBundle())));  // NOLINT
}

CFURLRef CFBundleCopyExecutableURL(CFBundleRef bundle) {
  if (cf::lookupAs<cf::Bundle>(bundle, cf::Kind::bundle) == nullptr) {
    return nullptr;
  }
  std::optional<std::string> path;
  {
    std::lock_guard lock(settings().mutex);
    // The override is copied under the lock, and the lock is dropped before any object is built.
    path = settings().executablePath;
  }
  std::string resolved = path ? *path : ownExecutablePath();
  if (resolved.empty()) {
    return nullptr;
  }
  // This is a Copy call: the new URL carries one reference that the caller must release.
  return static_cast<CFURLRef>(static_cast<const void*>(cf::adopt(new cf::URL(std::move(resolved)))));
}

CFTypeRef CFBundleGetValueForInfoDictionaryKey(CFBundleRef bundle, CFStringRef key) {
  const auto* keyText = cf::lookupAs<cf::String>(key, cf::Kind::string);
  if (cf::lookupAs<cf::Bundle>(bundle, cf::Kind::bundle) == nullptr || keyText == nullptr ||
      keyText->text != kVersionKey) {
    return nullptr;
  }
  standin::VersionEntry entry = standin::VersionEntry::buildVersion;
  {
    std::lock_guard lock(settings().mutex);
    entry = settings().versionEntry;
  }
  switch (entry) {
    case standin::VersionEntry::buildVersion:
      return versionText();
    case standin::VersionEntry::number:
      return versionNumber();
    case standin::VersionEntry::absent:
      return nullptr;
  }
  // Reached only for a value outside the enumerators.
  return nullptr;
}

Boolean CFURLGetFileSystemRepresentation(CFURLRef url, Boolean /*resolveAgainstBase*/, std::uint8_t* buffer,
                                         CFIndex maxBufLen) {
  const auto* found = cf::lookupAs<cf::URL>(url, cf::Kind::url);
  // The path must leave room for its terminator, so a 10-byte path needs a maxBufLen of at least
  // 11. Otherwise nothing is written and the call returns 0.
  if (found == nullptr || buffer == nullptr || maxBufLen <= 0 ||
      found->path.size() >= static_cast<std::size_t>(maxBufLen)) {
    return 0;
  }
  std::memcpy(buffer, found->path.c_str(), found->path.size() + 1);
  return 1;
}

}  // extern "C"
