// The stand-in main queue: FIFO work items, submissions from other threads, and dispatch_time.
#include <dispatch/dispatch.h>
#include <gtest/gtest.h>
#include <standin/MainQueue.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Upper bound on how long each serving loop waits for its condition.
constexpr auto kWaitLimit = 10s;

// A mutex guards the log so its size can be polled while items run; each item's thread id shows
// where it ran.
struct Log {
  std::mutex lock;
  std::vector<int> order;
  std::vector<std::thread::id> threads;
  void add(int value) {
    const std::lock_guard guard(lock);
    order.push_back(value);
    threads.push_back(std::this_thread::get_id());
  }
  std::size_t size() {
    const std::lock_guard guard(lock);
    return order.size();
  }
};

// The context handed to record: which log to use and which value to add.
struct Entry {
  Log* log;
  int value;
};

void record(void* context) {
  auto* entry = static_cast<Entry*>(context);
  entry->log->add(entry->value);
}

TEST(MainQueueTest, RunsItemsInSubmissionOrder) {
  Log log;
  std::vector<Entry> entries;
  for (int i = 0; i < 200; ++i) {
    entries.push_back({&log, i});
  }
  // Addresses are taken only once the vector is complete; a later push_back could move the entries
  // that queued items point to.
  for (Entry& entry : entries) {
    dispatch_async_f(dispatch_get_main_queue(), &entry, record);
  }
  // Serves the queue on this thread until all 200 items have run or the limit passes.
  ASSERT_TRUE(standin::runMainQueueUntil([&] { return log.size() == entries.size(); }, kWaitLimit));
  std::vector<int> expected;
  for (const Entry& entry : entries) {
    expected.push_back(entry.value);
  }
  EXPECT_EQ(log.order, expected);
}

// An item that submits another puts it behind everything already waiting.
TEST(MainQueueTest, ItemSubmittedByAnItemRunsAfterThoseAlreadyWaiting) {
  Log log;
  Entry last{&log, 3};
  // The first item's context: its log and the entry it submits from inside its handler.
  struct Nested {
    Log* log;
    Entry* next;
  } first{&log, &last};
  Entry second{&log, 2};
  // A captureless lambda, so it converts to the plain function pointer that dispatch_async_f
  // takes.
  dispatch_async_f(dispatch_get_main_queue(), &first, [](void* context) {
    auto* nested = static_cast<Nested*>(context);
    nested->log->add(1);
    dispatch_async_f(dispatch_get_main_queue(), nested->next, record);
  });
  dispatch_async_f(dispatch_get_main_queue(), &second, record);
  ASSERT_TRUE(standin::runMainQueueUntil([&] { return log.size() == 3; }, kWaitLimit));
  // 2 was already queued when the first item ran and submitted 3, so 2 runs before 3.
  EXPECT_EQ(log.order, (std::vector<int>{1, 2, 3}));
}

TEST(MainQueueTest, ItemsFromSeveralThreadsEachRunOnceOnTheQueueThreadInTheirOrder) {
  constexpr int kThreads = 6;
  constexpr int kItemsPerThread = 400;
  Log log;
  std::vector<std::vector<Entry>> entries(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kItemsPerThread; ++i) {
      // Values are t × 400 + i, so value / 400 gives the producing thread, and values rise within
      // each thread.
      entries[static_cast<std::size_t>(t)].push_back({&log, t * kItemsPerThread + i});
    }
  }
  std::vector<std::thread> producers;
  for (auto& mine : entries) {
    producers.emplace_back([&mine] {
      for (Entry& entry : mine) {
        dispatch_async_f(dispatch_get_main_queue(), &entry, record);
      }
    });
  }
  // The queue is served while the producers are still submitting, so items are taken from a queue
  // that is still being filled.
  const bool allRan = standin::runMainQueueUntil(
      [&] { return log.size() >= static_cast<std::size_t>(kThreads * kItemsPerThread); }, kWaitLimit);
  for (std::thread& producer : producers) {
    producer.join();
  }
  ASSERT_TRUE(allRan);
  standin::runMainQueueFor(20ms);  // nothing may run twice
  ASSERT_EQ(log.order.size(), static_cast<std::size_t>(kThreads * kItemsPerThread));

  // -1 lies below every value, so each thread's first item passes the order check.
  std::vector<int> lastSeen(kThreads, -1);
  std::vector<bool> seen(static_cast<std::size_t>(kThreads * kItemsPerThread), false);
  for (std::size_t k = 0; k < log.order.size(); ++k) {
    const int value = log.order[k];
    EXPECT_FALSE(seen[static_cast<std::size_t>(value)]) << "item " << value << " ran twice";
    seen[static_cast<std::size_t>(value)] = true;
    auto& last = lastSeen[static_cast<std::size_t>(value / kItemsPerThread)];
    EXPECT_GT(value, last) << "items of one thread ran out of order";
    last = value;
    // Every item ran on the test thread, the one serving the queue.
    EXPECT_EQ(log.threads[k], std::this_thread::get_id());
  }
}

TEST(MainQueueTest, ServingWithNothingToDoReturnsAtTheLimit) {
  bool ran = false;
  // With nothing queued, the wait ends with false at 30 ms instead of blocking.
  EXPECT_FALSE(standin::runMainQueueUntil([&] { return ran; }, 30ms));
  dispatch_async_f(dispatch_get_main_queue(), &ran, [](void* context) { *static_cast<bool*>(context) = true; });
  EXPECT_TRUE(standin::runMainQueueUntil([&] { return ran; }, kWaitLimit));
}

TEST(DispatchTimeTest, AddsToAGivenTimeWithinTheRange) {
  // kMax is DISPATCH_TIME_FOREVER (all bits set), so finite sums are clamped to kMax − 1.
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    dispatch_time_t when;
    std::int64_t delta;
    dispatch_time_t expected;
  };
  // 100 − 200 clamps to 1; kMax − 5 + 100 clamps to kMax − 1; FOREVER absorbs any delta; and the
  // int64 minimum clamps to 1 instead of overflowing.
  const std::vector<Case> cases = {
      {100, 50, 150},
      {100, -40, 60},
      {100, -200, 1},  // never 0, which would mean "now"
      {kMax - 5, 100, kMax - 1},
      {DISPATCH_TIME_FOREVER, 5, DISPATCH_TIME_FOREVER},
      {DISPATCH_TIME_FOREVER, -5, DISPATCH_TIME_FOREVER},
      {500, std::numeric_limits<std::int64_t>::min(), 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(dispatch_time(c.when, c.delta), c.expected) << c.when << " + " << c.delta;
  }
}

TEST(DispatchTimeTest, NowIsTheMonotonicClockInNanoseconds) {
  // steady_clock since its epoch, in nanoseconds, read before the call, so now cannot be smaller.
  const auto before = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
  const dispatch_time_t now = dispatch_time(DISPATCH_TIME_NOW, 0);
  const dispatch_time_t inASecond = dispatch_time(DISPATCH_TIME_NOW, static_cast<std::int64_t>(NSEC_PER_SEC));
  EXPECT_GE(now, before);
  // GE rather than EQ, because the two calls read the clock at different moments.
  EXPECT_GE(inASecond, now + NSEC_PER_SEC);
}

}  // namespace
