// The test hooks of standin/MainQueue.hpp over the one main queue.
#include <standin/MainQueue.hpp>

#include "MainQueue.hpp"

namespace standin {

void runMainQueueFor(std::chrono::milliseconds duration) {
  dispatch::MainQueue::shared().serveUntil({}, std::chrono::steady_clock::now() + duration);
}

bool runMainQueueUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  return dispatch::MainQueue::shared().serveUntil(done, std::chrono::steady_clock::now() + limit);
}

}  // namespace standin
