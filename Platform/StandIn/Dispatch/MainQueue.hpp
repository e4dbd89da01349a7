// The stand-in's one serial queue: work items from any thread in FIFO order, and the readable file
// descriptors of resumed sources, all served one at a time on the thread that serves the queue.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <mutex>

namespace standin::dispatch {

// Something the queue runs when its file descriptor becomes readable.
class EventTarget {
 public:
  virtual void onReadable() = 0;

 protected:
  ~EventTarget() = default;
};

class MainQueue {
 public:
  using Work = void (*)(void*);

  // The one queue of the process; built on first use and never destroyed, since exit() may run from a
  // work item while other threads still submit.
  static MainQueue& shared();

  MainQueue(const MainQueue&) = delete;
  MainQueue& operator=(const MainQueue&) = delete;

  // Safe from any thread; wakes the serving thread.
  void submit(void* context, Work work);
  // Starts delivering `fd`'s readability to `target` on the serving thread.
  bool watch(int fd, EventTarget& target);

  // Serves on the calling thread until `done` holds (checked before each wait) or `deadline` passes.
  bool serveUntil(const std::function<bool()>& done, std::chrono::steady_clock::time_point deadline);
  [[noreturn]] void serveForever();

 private:
  struct Item {
    void* context;
    Work work;
  };

  MainQueue();
  // Waits up to `timeoutMs` (-1: forever) and runs what became ready.
  void serveOnce(int timeoutMs);
  void runSubmittedItems();

  int epollFd_ = -1;
  int wakeFd_ = -1;
  std::mutex itemsLock_;
  std::deque<Item> items_;
};

}  // namespace standin::dispatch
