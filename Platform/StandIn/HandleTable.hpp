// The IOKit object handles the stand-in has handed out: services from a lookup and open user-client
// connections. Handle numbers are never reused, so a second release of one is always recognised.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace standin {

enum class HandleKind { service, connection };

struct Handle {
  HandleKind kind = HandleKind::service;
  std::string className;
};

std::uint32_t addHandle(Handle handle);
// The handle's record while it is held; none once released or never handed out.
std::optional<Handle> findHandle(std::uint32_t number);
// Drops a held handle of this kind; false (and counted) when it was not held as such.
bool dropHandle(std::uint32_t number, HandleKind kind);
void resetHandleCounts();

}  // namespace standin
