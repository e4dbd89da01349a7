// nimbrel-sim's scenario commands: each setting reaches the simulated Mac, and a command with any bad
// assignment is refused whole with a message naming it.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>

#include "Library/Control.hpp"
#include "Library/SimulatedMac.hpp"

using namespace std::chrono_literals;

namespace {

// Drives runControl on a SimulatedMac with command words as the command line gives them: "set"
// takes name=value assignments plus the bare word clear-faults, and "state" takes nothing and
// replies with a JSON document. A reply carries an ok flag and text. A "set" with any bad
// assignment must change nothing, even assignments that come before the bad one, and its text must
// name the bad part. State is compared through stateJson to show that nothing changed.
TEST(ScenarioControl, EachSettingReachesTheMac) {
  nimsim::SimulatedMac mac;
  // A single command mixes every kind of setting and applies two faults at once.
  ASSERT_TRUE(nimsim::runControl(mac, {"set", "temp=81.5", "power=none", "idle=120", "idle-format=bytes",
                                       "fault=missing-key:F1Tg", "fault=no-power-snapshot"})
                  .ok);
  EXPECT_EQ(mac.chipTemperature(), 81.5);
  EXPECT_EQ(mac.power(), nimsim::Power::none);
  mac.advance(3s);
  // Idle was set to 120 and the clock moved 3 s, so it reads 123.
  EXPECT_DOUBLE_EQ(mac.idleSeconds(), 123);
  auto idle = mac.registryProperty("IOHIDSystem", "HIDIdleTime");
  ASSERT_TRUE(idle);
  // With idle-format=bytes, the idle property is served as raw bytes instead of a number.
  EXPECT_TRUE(std::holds_alternative<standin::Bytes>(*idle));
  EXPECT_EQ(mac.powerSnapshot(), std::nullopt);

  ASSERT_TRUE(nimsim::runControl(mac, {"set", "clear-faults", "power=ac", "load=1"}).ok);
  EXPECT_EQ(mac.powerSnapshot(), standin::PowerSnapshot{"AC Power"});
  mac.advance(10s);
  EXPECT_NE(mac.chipTemperature(), 81.5);  // unpinned: the model moves it
}

TEST(ScenarioControl, ABadAssignmentRefusesTheWholeCommand) {
  struct Case {
    std::string assignment;
    std::string named;  // what the refusal must mention
  };
  // Where the invalid part is only the value or only the key, the refusal need only mention that
  // part, as in "text" for idle-format and "fault" for a fault missing its key.
  const std::vector<Case> cases = {
      {"temp=hot", "temp=hot"},       {"temp=", "temp="},           {"temp=1e400", "temp=1e400"},
      {"temp=nan", "temp=nan"},       {"temp=500", "temp=500"},     {"load=1.5", "load=1.5"},
      {"load=-0.1", "load=-0.1"},     {"power=AC", "power=AC"},     {"idle=-1", "idle=-1"},
      {"idle=5s", "idle=5s"},         {"idle-format=text", "text"}, {"fault=no-such", "fault=no-such"},
      {"fault=missing-key", "fault"}, {"speed=3", "speed"},         {"temp", "temp"},
  };
  for (const Case& c : cases) {
    nimsim::SimulatedMac mac;
    const std::string before = mac.stateJson();
    // The bad assignment sits between two valid ones, so an unchanged state proves that neither
    // the one before nor the one after was applied.
    const nimsim::ControlReply reply = nimsim::runControl(mac, {"set", "power=battery", c.assignment, "temp=60"});
    EXPECT_FALSE(reply.ok) << c.assignment;
    EXPECT_NE(reply.text.find(c.named), std::string::npos) << reply.text;
    EXPECT_EQ(mac.stateJson(), before) << c.assignment;
  }
}

TEST(ScenarioControl, StateIsOneJSONObjectAndOtherCommandsAreRefused) {
  nimsim::SimulatedMac mac;
  const nimsim::ControlReply state = nimsim::runControl(mac, {"state"});
  ASSERT_TRUE(state.ok);
  const auto document = nlohmann::json::parse(state.text, nullptr, false);
  ASSERT_TRUE(document.is_object());
  for (const char* member : {"fans", "ftst", "chipTemp", "power", "idleSeconds", "exchanges"}) {
    EXPECT_TRUE(document.contains(member)) << member;
  }
  // No command, a bare "set", "state" with an extra word, and an unknown verb are all refused.
  EXPECT_FALSE(nimsim::runControl(mac, {}).ok);
  EXPECT_FALSE(nimsim::runControl(mac, {"set"}).ok);
  EXPECT_FALSE(nimsim::runControl(mac, {"state", "extra"}).ok);
  EXPECT_FALSE(nimsim::runControl(mac, {"reboot"}).ok);
}

}  // namespace
