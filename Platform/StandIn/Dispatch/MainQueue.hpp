// The stand-in's one serial queue: one FIFO of work, served one item at a time on the thread that
// serves the queue. Work items from any thread and the runs of resumed sources go into the same FIFO
// at the moment they arise, so they run in the order they happened, as on the real platform: work
// submitted after a stop signal arrived runs after the signal's handler.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <mutex>

namespace standin::dispatch {

// A source's descriptor: the queue's watcher thread calls onReadable when it becomes readable, and the
// target then submits its own run to the queue.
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
  // Starts watching `fd` for `target` on the watcher thread (started with the first watch, with every
  // signal blocked, so it never takes a signal that a signal source waits for).
  bool watch(int fd, EventTarget& target);

  // Serves on the calling thread until `done` holds (checked before each item and each wait) or
  // `deadline` passes.
  bool serveUntil(const std::function<bool()>& done, std::chrono::steady_clock::time_point deadline);
  [[noreturn]] void serveForever();

 private:
  struct Item {
    void* context;
    Work work;
  };

  MainQueue();
  // Runs the oldest item; false when there is none.
  bool runNext();
  // Waits up to `timeoutMs` (-1: forever) for a submission.
  void waitForWork(int timeoutMs) const;
  void startWatcher();
  [[noreturn]] void watchSources() const;

  int wakeFd_ = -1;
  int sourcesEpollFd_ = -1;
  std::once_flag watcherStarted_;
  std::mutex itemsLock_;
  std::deque<Item> items_;
};

}  // namespace standin::dispatch
