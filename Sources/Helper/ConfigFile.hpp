// The configuration file on disk: read whole at start-up, replaced atomically and durably on apply.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace nimbrel::ConfigFile {

// The whole content of a regular file; none when it is missing, unreadable or not a regular file
// (a FIFO or device there must not block start-up).
std::optional<std::string> readWhole(const std::filesystem::path& path);

// Creates the file's folder with its missing parents, then replaces the file with `bytes` through a
// temporary file beside it that is flushed to disk before it is renamed over the old one. Returns the
// failure's description, or none on success; on failure the old file is untouched.
std::optional<std::string> replaceAtomically(const std::filesystem::path& path, std::string_view bytes);

}  // namespace nimbrel::ConfigFile
