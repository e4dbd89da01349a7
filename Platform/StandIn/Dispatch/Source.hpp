// A dispatch source of the stand-in: a timer on a monotonic timerfd (missed fires merge, as the
// expiration count does) or a signal read from a signalfd. Delivers nothing until resumed; then each
// arrival queues one run of the handler on the main queue unless one is queued already.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "MainQueue.hpp"

namespace standin::dispatch {

class Source final : public EventTarget {
 public:
  using Handler = void (*)(void*);
  enum class Kind { timer, signal };

  // None when the kernel refuses the descriptor or the signal number is not one a source can watch.
  static std::unique_ptr<Source> makeTimer();
  static std::unique_ptr<Source> makeSignal(int signalNumber);

  ~Source();
  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;

  // `startNs` and `intervalNs` are monotonic nanoseconds; an interval of 0 or "forever" fires once.
  void setTimer(std::uint64_t startNs, std::uint64_t intervalNs);
  void setHandler(Handler handler);
  void setContext(void* context);
  void resume();

  // On the queue's watcher thread.
  void onReadable() override;

 private:
  Source(Kind kind, int fd);
  static void runOnQueue(void* self);
  // Empties the descriptor; true when at least one fire or signal was waiting.
  bool drain();

  Kind kind_;
  int fd_;
  std::mutex lock_;
  Handler handler_ = nullptr;
  void* context_ = nullptr;
  bool resumed_ = false;
  std::atomic<bool> runQueued_{false};
};

// CLOCK_MONOTONIC now, in nanoseconds: the time base of dispatch_time_t here.
std::uint64_t monotonicNowNs();

}  // namespace standin::dispatch
