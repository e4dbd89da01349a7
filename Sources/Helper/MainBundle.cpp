// Reads the main bundle through CoreFoundation; the copied executable URL is released exactly once.
#include "Helper/MainBundle.hpp"

#include <CoreFoundation/CoreFoundation.h>

#include <climits>
#include <cstring>
#include <memory>
#include <type_traits>
#include <vector>

namespace nimbrel {

namespace {

struct CFReleaser {
  void operator()(CFTypeRef object) const { CFRelease(object); }
};
// Holds a CoreFoundation object obtained from a Copy or Create call.
using ExecutableURL = std::unique_ptr<std::remove_pointer_t<CFURLRef>, CFReleaser>;

// PATH_MAX bounds every path the file system hands out on both platforms; the terminator is included.
constexpr CFIndex kPathBufferBytes = PATH_MAX;

std::optional<std::string> textOf(CFStringRef text) {
  const CFIndex length = CFStringGetLength(text);
  const CFIndex capacity = CFStringGetMaximumSizeForEncoding(length, kCFStringEncodingUTF8) + 1;
  if (capacity <= 0) {
    return std::nullopt;
  }
  std::vector<char> buffer(static_cast<std::size_t>(capacity));
  if (!CFStringGetCString(text, buffer.data(), capacity, kCFStringEncodingUTF8)) {
    return std::nullopt;
  }
  return std::string(buffer.data());
}

}  // namespace

std::optional<std::string> mainBundleVersion() {
  CFBundleRef bundle = CFBundleGetMainBundle();
  if (bundle == nullptr) {
    return std::nullopt;
  }
  // A Get call: the value belongs to the bundle and is not released here.
  CFTypeRef value = CFBundleGetValueForInfoDictionaryKey(bundle, CFSTR("CFBundleShortVersionString"));
  if (value == nullptr || CFGetTypeID(value) != CFStringGetTypeID()) {
    return std::nullopt;
  }
  return textOf(static_cast<CFStringRef>(value));
}

std::optional<std::string> mainBundleExecutablePath() {
  CFBundleRef bundle = CFBundleGetMainBundle();
  if (bundle == nullptr) {
    return std::nullopt;
  }
  const ExecutableURL url(CFBundleCopyExecutableURL(bundle));
  if (!url) {
    return std::nullopt;
  }
  std::vector<std::uint8_t> buffer(static_cast<std::size_t>(kPathBufferBytes), 0);
  if (!CFURLGetFileSystemRepresentation(url.get(), 1, buffer.data(), kPathBufferBytes)) {
    return std::nullopt;
  }
  const auto* begin = reinterpret_cast<const char*>(buffer.data());
  // Never read past the buffer, even if a reply filled it without a terminator.
  return std::string(begin, ::strnlen(begin, buffer.size()));
}

}  // namespace nimbrel
