// The stand-in's table of IOKit handles and its counters for standin/Inspect.hpp.
#include "HandleTable.hpp"

#include <map>
#include <mutex>

#include "standin/Inspect.hpp"

namespace standin {

namespace {

// The generation recorded when the handle was added lets liveHandleCount count only handles added
// since the last reset.
struct Entry {
  Handle handle;
  std::uint64_t generation = 0;
};

struct Table {
  std::mutex mutex;
  std::map<std::uint32_t, Entry> held;
  // Odd numbers that look like Mach port names; 0 stays "no handle".
  std::uint32_t next = 0x1003;
  std::uint64_t generation = 1;
  std::size_t overReleases = 0;
};

// Leaked on purpose, as every stand-in global.
Table& table() {
  static auto* instance = new Table();
  return *instance;
}

}  // namespace

std::uint32_t addHandle(Handle handle) {
  std::lock_guard lock(table().mutex);
  const std::uint32_t number = table().next;
  // The number is taken and the counter advanced under the lock, so two threads never get the same
  // number.
  table().next += 4;
  table().held.emplace(number, Entry{std::move(handle), table().generation});
  return number;
}

std::optional<Handle> findHandle(std::uint32_t number) {
  std::lock_guard lock(table().mutex);
  auto found = table().held.find(number);
  if (found == table().held.end()) {
    return std::nullopt;
  }
  return found->second.handle;
}

bool dropHandle(std::uint32_t number, HandleKind kind) {
  std::lock_guard lock(table().mutex);
  auto found = table().held.find(number);
  // A number of the wrong kind counts as an over-release and stays held. For example, a connection
  // passed as a service is not dropped.
  if (found == table().held.end() || found->second.handle.kind != kind) {
    ++table().overReleases;
    return false;
  }
  table().held.erase(found);
  return true;
}

// Raising the generation stops all currently held handles from counting as live without dropping
// them. The over-release count starts again from zero.
void resetHandleCounts() {
  std::lock_guard lock(table().mutex);
  ++table().generation;
  table().overReleases = 0;
}

std::size_t liveHandleCount() {
  std::lock_guard lock(table().mutex);
  std::size_t count = 0;
  for (const auto& [number, entry] : table().held) {
    // A linear pass over every held handle, counting only those of the current generation.
    count += entry.generation == table().generation ? 1U : 0U;
  }
  return count;
}

std::size_t handleOverReleaseCount() {
  std::lock_guard lock(table().mutex);
  return table().overReleases;
}

}  // namespace standin
