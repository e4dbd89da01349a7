// The serial main queue of the stand-in, on epoll with an eventfd that cross-thread submissions write.
#include "MainQueue.hpp"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace standin::dispatch {

namespace {

// Events taken from one epoll_wait; more simply wait for the next round.
constexpr int kEventsPerWait = 16;
// Edge-triggered, so that epoll reports descriptors in the order they became readable: level-triggered
// epoll puts a reported descriptor back at the end of its ready list at once, so a timer that fired
// before a long work item would come before a signal that arrived during it. Every target empties its
// descriptor before it runs anything, so no edge is missed.
constexpr std::uint32_t kReadableInArrivalOrder = EPOLLIN | EPOLLET;

// The queue cannot exist without its descriptors; the real platform crashes the same way.
[[noreturn]] void giveUp(const char* what) {
  (void)std::fprintf(stderr, "dispatch stand-in: %s failed (errno %d)\n", what, errno);
  std::abort();
}

int millisecondsUntil(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) {
    return 0;
  }
  return left.count() > INT_MAX ? INT_MAX : static_cast<int>(left.count());
}

}  // namespace

MainQueue& MainQueue::shared() {
  // Leaked on purpose: see the header.
  static MainQueue* const queue = new MainQueue();
  return *queue;
}

MainQueue::MainQueue() {
  epollFd_ = epoll_create1(EPOLL_CLOEXEC);
  if (epollFd_ < 0) {
    giveUp("epoll_create1");
  }
  wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd_ < 0) {
    giveUp("eventfd");
  }
  epoll_event event{};
  event.events = kReadableInArrivalOrder;
  event.data.ptr = nullptr;  // the wake descriptor is the only one without a target
  if (epoll_ctl(epollFd_, EPOLL_CTL_ADD, wakeFd_, &event) != 0) {
    giveUp("epoll_ctl");
  }
}

void MainQueue::submit(void* context, Work work) {
  if (work == nullptr) {
    return;
  }
  {
    const std::lock_guard guard(itemsLock_);
    items_.push_back(Item{context, work});
  }
  const std::uint64_t one = 1;
  // A full counter (EAGAIN) still leaves the descriptor readable, so the wake is never lost.
  [[maybe_unused]] const ssize_t written = write(wakeFd_, &one, sizeof one);
}

bool MainQueue::watch(int fd, EventTarget& target) {
  epoll_event event{};
  event.events = kReadableInArrivalOrder;
  event.data.ptr = &target;
  return epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &event) == 0;
}

bool MainQueue::serveUntil(const std::function<bool()>& done, std::chrono::steady_clock::time_point deadline) {
  while (!(done && done())) {
    const int timeoutMs = millisecondsUntil(deadline);
    if (timeoutMs == 0) {
      return false;
    }
    serveOnce(timeoutMs);
  }
  return true;
}

void MainQueue::serveForever() {
  for (;;) {
    serveOnce(-1);
  }
}

void MainQueue::serveOnce(int timeoutMs) {
  std::array<epoll_event, kEventsPerWait> events{};
  const int ready = epoll_wait(epollFd_, events.data(), kEventsPerWait, timeoutMs);
  for (int i = 0; i < ready; ++i) {
    auto* target = static_cast<EventTarget*>(events[static_cast<std::size_t>(i)].data.ptr);
    if (target == nullptr) {
      runSubmittedItems();
    } else {
      target->onReadable();
    }
  }
}

void MainQueue::runSubmittedItems() {
  std::uint64_t count = 0;
  [[maybe_unused]] const ssize_t got = read(wakeFd_, &count, sizeof count);
  // Only the items present now: an item that submits another lets sources run before the new one.
  std::deque<Item> batch;
  {
    const std::lock_guard guard(itemsLock_);
    batch.swap(items_);
  }
  for (const Item& item : batch) {
    item.work(item.context);
  }
}

}  // namespace standin::dispatch
