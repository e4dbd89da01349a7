// What the running program's main bundle says about itself: its short version text and the path of
// its executable. Both are absent when the platform has no answer of the expected kind.
#pragma once

#include <optional>
#include <string>

namespace nimbrel {

// The "CFBundleShortVersionString" entry of the main bundle, when it is present and is text.
std::optional<std::string> mainBundleVersion();
// The main bundle's executable path exactly as the platform reports it (not resolved or normalised).
std::optional<std::string> mainBundleExecutablePath();

}  // namespace nimbrel
