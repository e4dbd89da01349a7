// The serial main queue of the stand-in: a locked FIFO with an eventfd that wakes the serving thread,
// and a watcher thread that turns readable source descriptors into queue items as they arrive.
#include "MainQueue.hpp"

#include <poll.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

namespace standin::dispatch {

namespace {

// Events taken from one epoll_wait; more simply wait for the next round.
constexpr int kEventsPerWait = 16;
constexpr const char* kWatcherThreadName = "dispatch-watch";

// The queue cannot exist without its descriptors and its watcher; the real platform crashes the same
// way.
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
  wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd_ < 0) {
    giveUp("eventfd");
  }
  sourcesEpollFd_ = epoll_create1(EPOLL_CLOEXEC);
  if (sourcesEpollFd_ < 0) {
    giveUp("epoll_create1");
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
  std::call_once(watcherStarted_, [this] { startWatcher(); });
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.ptr = &target;
  return epoll_ctl(sourcesEpollFd_, EPOLL_CTL_ADD, fd, &event) == 0;
}

bool MainQueue::serveUntil(const std::function<bool()>& done, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    if (done && done()) {
      return true;
    }
    const int timeoutMs = millisecondsUntil(deadline);
    if (timeoutMs == 0) {
      return false;
    }
    if (!runNext()) {
      waitForWork(timeoutMs);
    }
  }
}

void MainQueue::serveForever() {
  for (;;) {
    if (!runNext()) {
      waitForWork(-1);
    }
  }
}

bool MainQueue::runNext() {
  Item item{};
  {
    const std::lock_guard guard(itemsLock_);
    if (items_.empty()) {
      return false;
    }
    item = items_.front();
    items_.pop_front();
  }
  item.work(item.context);
  return true;
}

void MainQueue::waitForWork(int timeoutMs) const {
  // A submission made after the queue was found empty has already written the counter, so this
  // returns at once for it; the counter is emptied only after the wait, before the queue is looked at
  // again.
  pollfd wake{wakeFd_, POLLIN, 0};
  [[maybe_unused]] const int ready = poll(&wake, 1, timeoutMs);
  std::uint64_t count = 0;
  [[maybe_unused]] const ssize_t got = read(wakeFd_, &count, sizeof count);
}

void MainQueue::startWatcher() {
  // The new thread inherits the creating thread's mask; with every signal blocked from its first
  // instruction it can never be the thread that takes (and, ignored, drops) a watched signal.
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &previous);
  try {
    std::thread([this] {
      ::pthread_setname_np(::pthread_self(), kWatcherThreadName);
      watchSources();
    }).detach();
  } catch (const std::system_error&) {
    giveUp("starting the source watcher");
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

void MainQueue::watchSources() const {
  std::array<epoll_event, kEventsPerWait> events{};
  for (;;) {
    const int ready = epoll_wait(sourcesEpollFd_, events.data(), kEventsPerWait, -1);
    for (int i = 0; i < ready; ++i) {
      static_cast<EventTarget*>(events[static_cast<std::size_t>(i)].data.ptr)->onReadable();
    }
  }
}

}  // namespace standin::dispatch
