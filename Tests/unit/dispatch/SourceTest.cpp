// Timer and signal sources of the stand-in: when they fire, what they merge, and that nothing arrives
// before resume or outside the main-queue thread.
#include <dispatch/dispatch.h>
#include <gtest/gtest.h>
#include <standin/MainQueue.hpp>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kWaitLimit = 10s;

// What a handler saw: when it ran and on which thread. The handler gets it as the source's context.
struct Runs {
  std::vector<Clock::time_point> times;
  std::vector<std::thread::id> threads;
  std::function<void()> onRun;
};

void countRun(void* context) {
  auto* runs = static_cast<Runs*>(context);
  runs->times.push_back(Clock::now());
  runs->threads.push_back(std::this_thread::get_id());
  if (runs->onRun) {
    runs->onRun();
  }
}

std::uint64_t nanoseconds(std::chrono::nanoseconds duration) {
  return static_cast<std::uint64_t>(duration.count());
}

// Sources outlive a test (the stand-in never frees one); silence them so none reaches a dead context.
class SourceTest : public ::testing::Test {
 protected:
  dispatch_source_t makeTimer() {
    dispatch_source_t timer = dispatch_source_create(DISPATCH_SOURCE_TYPE_TIMER, 0, 0, dispatch_get_main_queue());
    timers_.push_back(timer);
    return timer;
  }
  dispatch_source_t makeSignal(int signalNumber) {
    std::signal(signalNumber, SIG_IGN);
    dispatch_source_t source = dispatch_source_create(
        DISPATCH_SOURCE_TYPE_SIGNAL, static_cast<std::uintptr_t>(signalNumber), 0, dispatch_get_main_queue());
    signals_.push_back(source);
    return source;
  }
  static void attach(dispatch_source_t source, Runs& runs) {
    dispatch_set_context(source, &runs);
    dispatch_source_set_event_handler_f(source, countRun);
  }

  void TearDown() override {
    for (dispatch_source_t timer : timers_) {
      dispatch_source_set_timer(timer, DISPATCH_TIME_FOREVER, 0, 0);
    }
    for (dispatch_source_t source : timers_) {
      dispatch_source_set_event_handler_f(source, nullptr);
    }
    for (dispatch_source_t source : signals_) {
      dispatch_source_set_event_handler_f(source, nullptr);
    }
  }

 private:
  std::vector<dispatch_source_t> timers_;
  std::vector<dispatch_source_t> signals_;
};

TEST_F(SourceTest, TimerFiresAtOnceThenEveryPeriodAndNeverEarly) {
  constexpr auto kPeriod = 500ms;
  Runs runs;
  dispatch_source_t timer = makeTimer();
  ASSERT_NE(timer, nullptr);
  attach(timer, runs);
  const auto scheduled = Clock::now();
  dispatch_source_set_timer(timer, dispatch_time(DISPATCH_TIME_NOW, 0), nanoseconds(kPeriod), 0);
  dispatch_resume(timer);

  // "At once": well before the first period would have passed.
  ASSERT_TRUE(standin::runMainQueueUntil([&] { return !runs.times.empty(); }, kPeriod / 2));
  ASSERT_TRUE(standin::runMainQueueUntil([&] { return runs.times.size() >= 3; }, kWaitLimit));
  for (std::size_t k = 1; k < runs.times.size(); ++k) {
    EXPECT_GE(runs.times[k] - scheduled, k * kPeriod) << "run " << k << " came early";
    EXPECT_EQ(runs.threads[k], std::this_thread::get_id());
  }
}

TEST_F(SourceTest, TimerWithALaterStartWaitsForIt) {
  constexpr auto kDelay = 200ms;
  Runs runs;
  dispatch_source_t timer = makeTimer();
  attach(timer, runs);
  const auto scheduled = Clock::now();
  dispatch_source_set_timer(timer, dispatch_time(DISPATCH_TIME_NOW, kDelay.count() * 1'000'000), DISPATCH_TIME_FOREVER,
                            0);
  dispatch_resume(timer);
  ASSERT_TRUE(standin::runMainQueueUntil([&] { return !runs.times.empty(); }, kWaitLimit));
  EXPECT_GE(runs.times[0] - scheduled, kDelay);
  standin::runMainQueueFor(3 * kDelay);
  EXPECT_EQ(runs.times.size(), 1U) << "a timer without an interval fires once";
}

// The queue blocked for many periods yields one run for all the missed fires, not a burst.
TEST_F(SourceTest, FiresMissedWhileTheQueueIsBusyMergeIntoOneRun) {
  constexpr auto kPeriod = 50ms;
  constexpr auto kBusy = 600ms;  // twelve periods
  constexpr auto kWindow = 120ms;
  Runs runs;
  runs.onRun = [&] {
    if (runs.times.size() == 1) {
      std::this_thread::sleep_for(kBusy);
    }
  };
  dispatch_source_t timer = makeTimer();
  attach(timer, runs);
  dispatch_source_set_timer(timer, DISPATCH_TIME_NOW, nanoseconds(kPeriod), 0);
  dispatch_resume(timer);
  ASSERT_TRUE(standin::runMainQueueUntil([&] { return !runs.times.empty(); }, kWaitLimit));
  // The first run has returned from its busy spell; only the merged run and on-time fires may follow.
  standin::runMainQueueFor(kWindow);
  const std::size_t afterBusy = runs.times.size() - 1;
  EXPECT_GE(afterBusy, 1U) << "the missed fires were lost altogether";
  EXPECT_LE(afterBusy, 1 + static_cast<std::size_t>(kWindow / kPeriod) + 1) << "missed fires ran as a burst";
}

// Sources are served in the order their events arrived: a signal that comes early in a long run of the
// timer handler is served right after that run, before the timer's next fire during the same run.
TEST_F(SourceTest, EventsArrivingDuringALongRunAreServedInArrivalOrder) {
  constexpr auto kPeriod = 100ms;
  std::vector<std::string> order;
  Runs timerRuns;
  Runs signalRuns;
  timerRuns.onRun = [&] {
    order.emplace_back("timer");
    if (timerRuns.times.size() == 1) {
      kill(getpid(), SIGRTMIN + 4);
      std::this_thread::sleep_for(3 * kPeriod);  // the timer fires again after the signal came
    }
  };
  signalRuns.onRun = [&] { order.emplace_back("signal"); };
  dispatch_source_t signalSource = makeSignal(SIGRTMIN + 4);
  attach(signalSource, signalRuns);
  dispatch_resume(signalSource);
  dispatch_source_t timer = makeTimer();
  attach(timer, timerRuns);
  dispatch_source_set_timer(timer, DISPATCH_TIME_NOW, nanoseconds(kPeriod), 0);
  dispatch_resume(timer);

  ASSERT_TRUE(standin::runMainQueueUntil([&] { return order.size() >= 3; }, kWaitLimit));
  EXPECT_EQ(order[0], "timer");
  EXPECT_EQ(order[1], "signal");
  EXPECT_EQ(order[2], "timer");
}

// Work and signals share one order: while a long item runs, work submitted before a signal arrived runs
// before its handler, and work submitted after it runs after (a stop handler that exits never lets it run).
constexpr auto kNoticed = 200ms;  // ample for the watcher to take a signal

TEST_F(SourceTest, WorkSubmittedAfterASignalRunsAfterItsHandler) {
  std::vector<std::string> order;
  Runs signalRuns;
  signalRuns.onRun = [&] { order.emplace_back("signal"); };
  dispatch_source_t signalSource = makeSignal(SIGRTMIN + 5);
  attach(signalSource, signalRuns);
  dispatch_resume(signalSource);
  const auto note = [](void* context) { static_cast<std::vector<std::string>*>(context)->emplace_back("work"); };
  struct Long {
    std::vector<std::string>* order;
  } longItem{&order};
  dispatch_async_f(dispatch_get_main_queue(), &longItem, [](void* context) {
    auto* item = static_cast<Long*>(context);
    item->order->emplace_back("long");
    std::this_thread::sleep_for(3 * kNoticed);
  });
  std::thread other([&] {
    std::this_thread::sleep_for(kNoticed / 2);  // inside the long item
    dispatch_async_f(dispatch_get_main_queue(), &order, note);
    kill(getpid(), SIGRTMIN + 5);
    std::this_thread::sleep_for(kNoticed);
    dispatch_async_f(dispatch_get_main_queue(), &order, note);
  });
  const bool served = standin::runMainQueueUntil([&] { return order.size() >= 4; }, kWaitLimit);
  other.join();
  ASSERT_TRUE(served);
  EXPECT_EQ(order, (std::vector<std::string>{"long", "work", "signal", "work"}));
}

// How a test makes a source have something to deliver.
struct PendingCase {
  std::string name;
  bool isTimer;
  int signalNumber;
  std::function<void()> trigger;
};

void PrintTo(const PendingCase& c, std::ostream* out) {
  *out << c.name;
}

class SourcePendingTest : public SourceTest, public ::testing::WithParamInterface<PendingCase> {};

TEST_P(SourcePendingTest, DeliversNothingBeforeResumeAndOneRunAfter) {
  const PendingCase& c = GetParam();
  Runs runs;
  dispatch_source_t source = c.isTimer ? makeTimer() : makeSignal(c.signalNumber);
  ASSERT_NE(source, nullptr);
  attach(source, runs);
  if (c.isTimer) {
    dispatch_source_set_timer(source, DISPATCH_TIME_NOW, DISPATCH_TIME_FOREVER, 0);
  }
  c.trigger();
  standin::runMainQueueFor(150ms);
  EXPECT_TRUE(runs.times.empty()) << "delivered while suspended";

  dispatch_resume(source);
  ASSERT_TRUE(standin::runMainQueueUntil([&] { return !runs.times.empty(); }, kWaitLimit));
  standin::runMainQueueFor(50ms);
  EXPECT_EQ(runs.times.size(), 1U);
  EXPECT_EQ(runs.threads[0], std::this_thread::get_id());
}

INSTANTIATE_TEST_SUITE_P(Kinds, SourcePendingTest,
                         ::testing::Values(PendingCase{"timer", true, 0, [] {}},
                                           PendingCase{"signalFromAnotherThread", false, SIGUSR1,
                                                       [] { std::thread([] { kill(getpid(), SIGUSR1); }).join(); }},
                                           PendingCase{"killedSignal", false, SIGUSR2,
                                                       [] { kill(getpid(), SIGUSR2); }}),
                         [](const ::testing::TestParamInfo<PendingCase>& param) { return param.param.name; });

// The daemon's own pattern: the signal is ignored with signal(), then watched through a source.
struct SignalCase {
  std::string name;
  int signalNumber;
  std::function<void(int)> send;
};

void PrintTo(const SignalCase& c, std::ostream* out) {
  *out << c.name;
}

class SignalSourceTest : public SourceTest, public ::testing::WithParamInterface<SignalCase> {};

TEST_P(SignalSourceTest, IgnoredSignalReachesTheHandlerOnTheQueueThreadEachTime) {
  const SignalCase& c = GetParam();
  Runs runs;
  dispatch_source_t source = makeSignal(c.signalNumber);
  ASSERT_NE(source, nullptr);
  attach(source, runs);
  dispatch_resume(source);

  for (std::size_t sent = 1; sent <= 3; ++sent) {
    c.send(c.signalNumber);
    ASSERT_TRUE(standin::runMainQueueUntil([&] { return runs.times.size() >= sent; }, kWaitLimit))
        << "signal " << sent << " was lost";
    standin::runMainQueueFor(30ms);
    EXPECT_EQ(runs.times.size(), sent);
  }
  for (const std::thread::id& thread : runs.threads) {
    EXPECT_EQ(thread, std::this_thread::get_id());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Senders, SignalSourceTest,
    ::testing::Values(SignalCase{"queued", SIGRTMIN + 1, [](int s) { sigqueue(getpid(), s, sigval{}); }},
                      SignalCase{"killSelf", SIGRTMIN + 2, [](int s) { kill(getpid(), s); }},
                      // A thread started after the source inherits the blocked mask, so it cannot eat it.
                      SignalCase{"killFromAnotherThread", SIGRTMIN + 3,
                                 [](int s) { std::thread([s] { kill(getpid(), s); }).join(); }},
                      SignalCase{"terminate", SIGTERM, [](int s) { kill(getpid(), s); }},
                      SignalCase{"interrupt", SIGINT, [](int s) { kill(getpid(), s); }}),
    [](const ::testing::TestParamInfo<SignalCase>& param) { return param.param.name; });

TEST(SignalSourceCreateTest, RefusesWhatCannotBeWatched) {
  struct Case {
    std::uintptr_t handle;
    std::uintptr_t mask;
  };
  const std::vector<Case> cases = {{0, 0}, {SIGKILL, 0}, {SIGSTOP, 0}, {100000, 0}, {SIGUSR1, 1}};
  for (const Case& c : cases) {
    EXPECT_EQ(dispatch_source_create(DISPATCH_SOURCE_TYPE_SIGNAL, c.handle, c.mask, dispatch_get_main_queue()), nullptr)
        << "handle " << c.handle << " mask " << c.mask;
  }
  // Calls on a source that could not be made are harmless.
  dispatch_source_set_timer(nullptr, DISPATCH_TIME_NOW, 1, 0);
  dispatch_source_set_event_handler_f(nullptr, countRun);
  dispatch_resume(static_cast<dispatch_source_t>(nullptr));
}

}  // namespace
