// HelperService: refusals on the arriving thread, every controller access on the main queue, exactly
// one reply per request, and the documents a client sees.
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Helper/HelperService.hpp"
#include "ServiceFixture.hpp"
#include "Shared/Model/FanStatus.hpp"

namespace {

using nimbrel::FanConfig;
using nimbrel::FanMode;
using nimbrel::FanState;
using nimbrel::FanStatus;
using nimbrel::HelperService;
using servicetest::serveMainQueueUntil;

// What a reply received, and where.
template <typename Answer>
struct Received {
  // Counts every call of the reply, so a test can tell a request never answered (0) from one
  // answered twice (2); the helpers wait for calls > 0 and the tests then check it stayed at 1.
  int calls = 0;
  // The last answer given; stays empty until the reply runs.
  std::optional<Answer> answer;
  // Thread the reply ran on, compared with the test thread, which is also the thread serving the
  // main queue.
  std::thread::id thread;
};

// The returned reply captures the shared record by value, so the record stays alive even if the
// service keeps or runs the reply after the caller's scope has ended.
template <typename Answer>
std::function<void(Answer)> recordInto(const std::shared_ptr<Received<Answer>>& received) {
  return [received](Answer answer) {
    ++received->calls;
    received->answer = std::move(answer);
    received->thread = std::this_thread::get_id();
  };
}

// `document` padded with spaces after its closing brace to exactly `size` bytes.
std::string paddedTo(std::string document, std::size_t size) {
  // resize appends spaces when `size` is larger, and every caller passes a size larger than its
  // JSON, so the object stays whole and only trailing whitespace is added: the 14-byte
  // {"mode":"max"} padded to 65,536 gets 65,522 spaces.
  document.resize(size, ' ');
  return document;
}

// The fixture's test thread is the one that serves the main queue, so a reply made "on the main
// queue" shows up here as a reply on the test thread.
class HelperServiceTest : public servicetest::ControllerOnSimulatedMac {
 protected:
  // Applies `data` and serves the main queue until the reply came; the reply's record.
  Received<bool> applyAndWait(const HelperService& service, const std::string& data) {
    auto received = std::make_shared<Received<bool>>();
    service.applyConfig(data, recordInto(received));
    // EXPECT rather than ASSERT because ASSERT cannot be used in a function that returns a value;
    // on timeout the record comes back with calls still 0.
    EXPECT_TRUE(serveMainQueueUntil([&] { return received->calls > 0; }));
    return *received;
  }

  std::optional<std::string> fetchAndWait(const HelperService& service) {
    auto received = std::make_shared<Received<std::optional<std::string>>>();
    service.fetchStatus(recordInto(received));
    EXPECT_TRUE(serveMainQueueUntil([&] { return received->calls > 0; }));
    // Unlike applyAndWait, this helper also checks that exactly one call arrived.
    EXPECT_EQ(received->calls, 1);
    // value_or(nullopt) flattens both layers: "no reply arrived" and "a reply carrying no
    // document" both come out as nullopt.
    return received->answer.value_or(std::nullopt);
  }
};

TEST_F(HelperServiceTest, RefusedConfigurationIsAnsweredAtOnceAndTouchesNothing) {
  struct Case {
    const char* name;
    std::string data;
  };
  const std::string maxMode = R"({"mode":"max"})";
  // Every case must be refused before any decoding: the two oversize inputs by size alone (65,536
  // bytes is refused here, while 65,535 is accepted in the next test), and the rest because they
  // are not a JSON object.
  const std::vector<Case> cases{
      {"a JSON object of exactly 65,536 bytes, never decoded", paddedTo(maxMode, 65'536)},
      {"a JSON object far over the limit", paddedTo(maxMode, 200'000)},
      {"empty data", ""},
      {"an array", "[]"},
      {"a number", "42"},
      {"null", "null"},
      {"not JSON", "{mode: max"},
  };
  auto& controller = startController();
  const HelperService service(controller);
  const FanConfig before = controller.config();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto received = std::make_shared<Received<bool>>();
    service.applyConfig(c.data, recordInto(received));
    // Answered on this thread, before the main queue ran anything.
    EXPECT_EQ(received->calls, 1);
    EXPECT_EQ(received->answer, false);
    EXPECT_EQ(received->thread, std::this_thread::get_id());
    // Serving the queue after the refusal gives any wrongly queued second answer a chance to
    // arrive; calls must still be 1.
    standin::runMainQueueFor(std::chrono::milliseconds{20});
    EXPECT_EQ(received->calls, 1);
  }
  // After all seven refusals, the configuration, the fan state, the config file and stderr must be
  // exactly as at the start.
  EXPECT_EQ(controller.config(), before);
  EXPECT_EQ(controller.status().state, FanState::off) << "no control step ran";
  EXPECT_FALSE(configFile().has_value());
  EXPECT_TRUE(log_.take().empty());
}

TEST_F(HelperServiceTest, LargestAcceptedConfigurationIsAppliedOnTheMainQueue) {
  auto& controller = startController();
  const HelperService service(controller);
  auto received = std::make_shared<Received<bool>>();
  // At 65,535 bytes, one under the size refused above, and padded after real settings, so the
  // values applied below show the object was decoded and not just accepted.
  service.applyConfig(paddedTo(R"({"mode":"max","maxRPM":6000})", 65'535), recordInto(received));
  EXPECT_EQ(received->calls, 0) << "an accepted configuration is answered only after the main queue applied it";
  // Still the starting mode, because the apply waits for the main queue.
  EXPECT_EQ(controller.config().mode, FanMode::smart);

  ASSERT_TRUE(serveMainQueueUntil([&] { return received->calls > 0; }));
  // Keeps serving briefly so that a duplicate reply would be counted.
  standin::runMainQueueFor(std::chrono::milliseconds{20});
  EXPECT_EQ(received->calls, 1);
  EXPECT_EQ(received->answer, true);
  EXPECT_EQ(received->thread, std::this_thread::get_id());
  EXPECT_EQ(controller.config().mode, FanMode::max);
  EXPECT_EQ(controller.config().maxRPM, 6000);
  EXPECT_EQ(controller.status().state, FanState::max) << "apply ran its control step before the reply";
  // An accepted apply writes the configuration file, which none of the refusals did.
  EXPECT_TRUE(configFile().has_value());
}

TEST_F(HelperServiceTest, EmptyObjectPutsTheDefaultsSanitisedAgainstTheFansInForce) {
  // Fans from 4000 to 6000 rpm pull the default curve (3500..6500) into their range.
  auto& controller = startController(4000, 6000);
  const HelperService service(controller);
  // Non-default values go in first, so that applying {} visibly resets them instead of leaving
  // them unchanged.
  ASSERT_EQ(applyAndWait(service, R"({"mode":"off","minRPM":4500,"idleMinutes":30})").answer, true);
  ASSERT_EQ(applyAndWait(service, "{}").answer, true);

  // A default configuration with only its RPM limits clamped to the fans' 4000..6000; mode,
  // minimum and idleMinutes all return to their defaults.
  FanConfig expected;
  expected.minRPM = 4000;
  expected.maxRPM = 6000;
  EXPECT_EQ(controller.config(), expected);
  // The document a client fetches must carry the same sanitised configuration that the controller
  // holds.
  const auto status = FanStatus::decode(fetchAndWait(service).value_or(""));
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->config, expected);
}

TEST_F(HelperServiceTest, StatusBeforeTheFirstStepIsTheInitialStatus) {
  auto& controller = startController();
  const HelperService service(controller);
  const auto document = fetchAndWait(service);
  ASSERT_TRUE(document.has_value());
  const auto status = FanStatus::decode(*document);
  ASSERT_TRUE(status.has_value()) << *document;
  // Equal field by field to the controller's own status, so this first status comes through
  // encoding and decoding unchanged.
  EXPECT_EQ(*status, controller.status());
  EXPECT_EQ(status->state, FanState::off);
  EXPECT_EQ(status->targetRPM, 0);
  // No control step has run yet, so no fans are listed and the target is 0.
  EXPECT_TRUE(status->fans.empty());
  EXPECT_EQ(status->config, FanConfig{});
}

TEST_F(HelperServiceTest, StatusAfterAnAcceptedApplyShowsItsConfigurationAndStep) {
  auto& controller = startController();
  const HelperService service(controller);
  auto applied = std::make_shared<Received<bool>>();
  auto fetched = std::make_shared<Received<std::optional<std::string>>>();
  // Submitted back to back: the main queue keeps their order, so the status sees the apply.
  service.applyConfig(R"({"mode":"max","maxRPM":5000})", recordInto(applied));
  service.fetchStatus(recordInto(fetched));
  // Waits for both replies; the status must already reflect the apply because the queue ran that
  // first.
  ASSERT_TRUE(serveMainQueueUntil([&] { return applied->calls > 0 && fetched->calls > 0; }));

  ASSERT_TRUE(fetched->answer.has_value() && fetched->answer->has_value());
  const auto status = FanStatus::decode(**fetched->answer);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->config.mode, FanMode::max);
  EXPECT_EQ(status->config.maxRPM, 5000);
  EXPECT_EQ(status->state, FanState::max);
  // In max mode the target is the maxRPM of 5000 set by the same apply.
  EXPECT_EQ(status->targetRPM, 5000);
  // Two fans, matching the simulated Mac's fanCount of 2 set by the fixture.
  EXPECT_EQ(status->fans.size(), 2U);
}

TEST_F(HelperServiceTest, StatusThatCannotBeEncodedGivesNoData) {
  auto& controller = startController();
  // The fault makes the simulated fans report NaN speeds, and the step records them in the status,
  // which the status document cannot carry.
  mac_->inject(nimsim::FaultKind::nanSpeeds);
  controller.step();  // this thread serves the main queue, so it may step the controller
  // Guards the premise: without recorded fans the status would encode fine and this test would
  // prove nothing.
  ASSERT_FALSE(controller.status().fans.empty());

  const HelperService service(controller);
  auto fetched = std::make_shared<Received<std::optional<std::string>>>();
  service.fetchStatus(recordInto(fetched));
  ASSERT_TRUE(serveMainQueueUntil([&] { return fetched->calls > 0; }));
  EXPECT_EQ(fetched->calls, 1);
  ASSERT_TRUE(fetched->answer.has_value());
  // The outer optional shows the reply ran; the empty inner one shows that a failed encoding is
  // reported as "no document", not as an empty string or a skipped reply.
  EXPECT_FALSE(fetched->answer->has_value());
}

TEST_F(HelperServiceTest, ReplyIsDroppedOnceItHasBeenCalled) {
  auto& controller = startController();
  const HelperService service(controller);
  struct Case {
    const char* name;
    // `send` puts the token inside the reply it hands to the service, so the token lives exactly
    // as long as some copy of that reply does.
    std::function<void(const std::shared_ptr<int>& token, int& calls)> send;
  };
  const std::vector<Case> cases{
      {"refused configuration", [&](const std::shared_ptr<int>& token,
                                    int& calls) { service.applyConfig("[]", [token, &calls](bool) { ++calls; }); }},
      {"accepted configuration", [&](const std::shared_ptr<int>& token,
                                     int& calls) { service.applyConfig("{}", [token, &calls](bool) { ++calls; }); }},
      {"status",
       [&](const std::shared_ptr<int>& token, int& calls) {
         service.fetchStatus([token, &calls](const std::optional<std::string>&) { ++calls; });
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int calls = 0;
    // After the reset below, copies inside the reply are the token's only owners; the weak_ptr
    // expires only once the service has destroyed all of them.
    auto token = std::make_shared<int>(0);
    const std::weak_ptr<int> watch = token;
    c.send(token, calls);
    // Drops the test's own reference, leaving the service's copy of the reply as the only owner.
    token.reset();
    ASSERT_TRUE(serveMainQueueUntil([&] { return calls > 0; }));
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(watch.expired()) << "the service kept the reply after calling it";
  }
}

TEST_F(HelperServiceTest, ClientsOnSeveralThreadsAreEachAnsweredOnceOnTheMainQueue) {
  auto& controller = startController();
  const HelperService service(controller);
  // Two clients with 20 requests each, alternating fetch (even) and apply (odd): 40 slots, 20 of
  // each kind.
  constexpr std::size_t kClients = 2;
  constexpr std::size_t kRequestsPerClient = 20;
  struct Slot {
    std::atomic<int> calls{0};
    std::atomic<bool> onMainQueue{false};
    std::atomic<bool> answer{false};
  };
  // One slot per request at index client * 20 + request; the vector is never resized, so
  // references held by the client threads stay valid.
  std::vector<Slot> slots(kClients * kRequestsPerClient);
  // Every reply must run on this thread, since it is the one serving the main queue.
  const auto mainQueueThread = std::this_thread::get_id();

  std::vector<std::thread> clients;
  clients.reserve(kClients);
  for (std::size_t client = 0; client < kClients; ++client) {
    clients.emplace_back([&, client] {
      for (std::size_t request = 0; request < kRequestsPerClient; ++request) {
        Slot& slot = slots[client * kRequestsPerClient + request];
        if (request % 2 == 0) {
          service.fetchStatus([&slot, mainQueueThread](const std::optional<std::string>& document) {
            slot.answer = document.has_value();
            slot.onMainQueue = std::this_thread::get_id() == mainQueueThread;
            ++slot.calls;
          });
        } else {
          // Client 0 sets max and client 1 sets off; both are valid, so every apply is accepted
          // whatever the interleaving.
          service.applyConfig(client == 0 ? R"({"mode":"max"})" : R"({"mode":"off"})",
                              [&slot, mainQueueThread](bool applied) {
                                slot.answer = applied;
                                slot.onMainQueue = std::this_thread::get_id() == mainQueueThread;
                                ++slot.calls;
                              });
        }
      }
    });
  }
  const auto allAnswered = [&] {
    for (const Slot& slot : slots) {
      if (slot.calls == 0) {
        return false;
      }
    }
    return true;
  };
  // Serving begins while the clients are still submitting, so requests are answered as they
  // arrive.
  const bool answered = serveMainQueueUntil(allAnswered);
  for (std::thread& client : clients) {
    client.join();
  }
  // If the first wait ran out, this gives one more full wait after every client has finished
  // submitting.
  ASSERT_TRUE(answered || serveMainQueueUntil(allAnswered));
  // A short extra serve so that any duplicate reply would be counted.
  standin::runMainQueueFor(std::chrono::milliseconds{20});
  for (std::size_t i = 0; i < slots.size(); ++i) {
    SCOPED_TRACE("request " + std::to_string(i));
    EXPECT_EQ(slots[i].calls, 1);
    EXPECT_TRUE(slots[i].answer) << "every status encodes and every configuration here is accepted";
    EXPECT_TRUE(slots[i].onMainQueue);
  }
}

}  // namespace
