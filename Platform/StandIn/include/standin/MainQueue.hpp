// Test-side hooks of the stand-in libdispatch: serve the main queue on the calling thread for a while,
// since dispatch_main never returns. A test process must always serve from the same thread, which is
// then the main-queue thread. Production code never includes this header.
#pragma once

#include <chrono>
#include <functional>

namespace standin {

// Serves the main queue (work items and resumed sources) on the calling thread for `duration`.
void runMainQueueFor(std::chrono::milliseconds duration);
// Serves until `done` holds, checking it first and after every round of work; false when `limit`
// passed first.
bool runMainQueueUntil(const std::function<bool()>& done, std::chrono::milliseconds limit);

}  // namespace standin
