// Test-side view into the stand-in: how many CoreFoundation objects and IOKit handles are alive, how
// many releases hit something that was already gone, and hooks for the main bundle's answers.
// Production code never includes this header.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace standin {

// CF objects created (or copied) since the last reset that still hold a reference. Constant strings
// (CFSTR), the booleans, the main bundle and what the bundle owns are immortal and never counted.
std::size_t liveObjectCount();
// CFRelease calls on an object that had no reference left, on NULL, or on anything the stand-in never
// handed out. Such a call is counted and otherwise ignored; it never crashes.
std::size_t overReleaseCount();
// Other calls handed an object already released (a read after the last release), NULL where the real
// call needs an object, or anything the stand-in never handed out.
std::size_t deadUseCount();

// IOKit handles (services from a lookup, open connections) obtained since the last reset and not yet
// released with IOObjectRelease / IOServiceClose.
std::size_t liveHandleCount();
// IOObjectRelease / IOServiceClose calls on a handle that was already released or never handed out.
std::size_t handleOverReleaseCount();

// IOHIDEventSystemClientCreate calls since the process started (never reset).
std::size_t hidClientsCreated();

// Starts a new count: objects and handles alive now are no longer counted (they stay valid and may
// still be released normally), and the error counters go back to zero. Call it at the start of a test.
void resetInspection();

// The main bundle's "CFBundleShortVersionString" entry. By default it is the build's version text.
enum class VersionEntry { buildVersion, absent, number };
void setBundleVersionEntry(VersionEntry entry);
// The path CFBundleCopyExecutableURL reports; none (the default) means the running program's own path.
void setExecutablePathOverride(std::optional<std::string> path);

}  // namespace standin
