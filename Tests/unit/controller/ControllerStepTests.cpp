// The control step: each state with its entry condition and log lines, the hold path's ramp, rewrite
// skip and safety hold, the release path, refusals and the step without fans.
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "ControllerFixture.hpp"

namespace {

using nimbrel::FanMode;
using nimbrel::FanState;
using testsupport::ControllerTest;

// One row of the state table: the platform conditions set on a fresh simulated Mac, the
// configuration file's text, and what the first step must produce.
struct StateCase {
  const char* name;
  std::string config;             // the configuration file's content
  std::optional<double> celsius;  // none: no temperature sensor at all
  nimsim::Power power;
  // Seconds since the last user input. The rows put the limit at 300: 300 still counts as active,
  // 300.5 is idle, and the log line truncates the value to "idle 300 s".
  double idleSeconds;
  FanState state;
  double targetRPM;                // the status after the step
  std::vector<std::string> lines;  // the step's log lines, in order
};

// A function-local static, built once and shared by every run. The expected targets fit a curve
// that rises 120 rpm per degree from 4100 at 60 C (67.5 C gives 4100 + 7.5 × 120 = 5000) and holds
// at 3500 below it; max mode gives 6500, and safety uses testMac's 7000 fan maximum.
const std::vector<StateCase>& stateCases() {
  static const std::vector<StateCase> cases{
      {"curve midpoint",
       "{}",
       67.5,
       nimsim::Power::ac,
       0,
       FanState::boosting,
       5000,
       {"holding fans at 5000 rpm (boosting)", "state boosting, 67 C, AC, idle 0 s"}},
      {"below the curve holds at minRPM",
       "{}",
       50,
       nimsim::Power::ac,
       0,
       FanState::boosting,
       3500,
       {"holding fans at 3500 rpm (boosting)", "state boosting, 50 C, AC, idle 0 s"}},
      {"no temperature holds at minRPM",
       "{}",
       std::nullopt,
       nimsim::Power::ac,
       0,
       FanState::boosting,
       3500,
       {"holding fans at 3500 rpm (boosting)", "state boosting, 0 C, AC, idle 0 s"}},
      {"max ignores charger and idle",
       R"({"mode":"max"})",
       60,
       nimsim::Power::battery,
       1000,
       FanState::max,
       6500,
       {"holding fans at 6500 rpm (max)", "state max, 60 C, battery, idle 1000 s"}},
      {"waiting for the charger",
       "{}",
       60,
       nimsim::Power::battery,
       0,
       FanState::waitingForCharger,
       0,
       {"state waitingForCharger, 60 C, battery, idle 0 s"}},
      {"no power source counts as battery",
       "{}",
       60,
       nimsim::Power::none,
       0,
       FanState::waitingForCharger,
       0,
       {"state waitingForCharger, 60 C, battery, idle 0 s"}},
      {"idle just past the limit",
       "{}",
       60,
       nimsim::Power::ac,
       300.5,
       FanState::idle,
       0,
       {"state idle, 60 C, AC, idle 300 s"}},
      {"idle exactly at the limit is active",
       "{}",
       60,
       nimsim::Power::ac,
       300,
       FanState::boosting,
       4100,
       {"holding fans at 4100 rpm (boosting)", "state boosting, 60 C, AC, idle 300 s"}},
      {"conditions off",
       R"({"requireCharging":false,"requireActive":false})",
       60,
       nimsim::Power::battery,
       5000,
       FanState::boosting,
       4100,
       {"holding fans at 4100 rpm (boosting)", "state boosting, 60 C, battery, idle 5000 s"}},
      {"off", R"({"mode":"off"})", 60, nimsim::Power::ac, 0, FanState::off, 0, {"state off, 60 C, AC, idle 0 s"}},
      {"off stays released when hot",
       R"({"mode":"off"})",
       100,
       nimsim::Power::ac,
       0,
       FanState::off,
       0,
       {"state off, 100 C, AC, idle 0 s"}},
      {"safety at exactly 95 uses the fans' maximum",
       R"({"mode":"max","maxRPM":4000})",
       95,
       nimsim::Power::ac,
       0,
       FanState::safety,
       7000,
       {"holding fans at 7000 rpm (safety)", "state safety, 95 C, AC, idle 0 s"}},
      {"no safety at 94.99",
       R"({"mode":"max","maxRPM":4000})",
       94.99,
       nimsim::Power::ac,
       0,
       FanState::max,
       4000,
       {"holding fans at 4000 rpm (max)", "state max, 94 C, AC, idle 0 s"}},
      {"safety from the curve",
       "{}",
       99,
       nimsim::Power::ac,
       0,
       FanState::safety,
       7000,
       {"holding fans at 7000 rpm (safety)", "state safety, 99 C, AC, idle 0 s"}},
  };
  return cases;
}

TEST_F(ControllerTest, FirstStepDecidesEachStateWithItsLogLines) {
  // Each row starts a new Mac, which first drops the previous row's controller and SMC connection,
  // so no hold carries over from one row to the next.
  for (const StateCase& c : stateCases()) {
    SCOPED_TRACE(c.name);
    auto& mac = startMac();
    if (c.celsius) {
      mac.setTemperature(*c.celsius);
    } else {
      // An empty HID service list leaves the Mac with no temperature sensor; the step then reports
      // 0 C and holds at the 3500 floor.
      mac.setHIDServices(std::vector<standin::HIDService>{});
    }
    mac.setPower(c.power);
    mac.setIdleSeconds(c.idleSeconds);
    // Written before the controller is made, so the first step already runs with this row's
    // settings.
    writeConfigFile(c.config);
    auto& controller = makeController();
    // Drops the lines logged while opening and constructing, so only the step's own lines are
    // compared.
    log_.take();

    controller.step();

    // Log lines truncate the temperature to whole degrees (67.5 shows as 67, 94.99 as 94), while
    // chipTemp below keeps the exact reading.
    EXPECT_EQ(log_.take(), c.lines);
    const nimbrel::FanStatus& status = controller.status();
    EXPECT_EQ(status.state, c.state);
    EXPECT_EQ(status.targetRPM, c.targetRPM);
    EXPECT_EQ(status.chipTemp, c.celsius.value_or(0));
    EXPECT_EQ(status.onAC, c.power == nimsim::Power::ac);
    ASSERT_EQ(status.fans.size(), 2U);
    // Only a positive target means the fans are held; every released state reports 0.
    const bool held = c.targetRPM > 0;
    EXPECT_EQ(controller.holding(), held);
    for (const auto& fan : mac.fans()) {
      // Held fans are in manual mode (1) with the target written; released ones are back in
      // automatic (0).
      EXPECT_EQ(fan.mode, held ? 1 : 0);
      if (held) {
        EXPECT_EQ(fan.target, c.targetRPM);
      }
    }
    for (const auto& fan : status.fans) {
      EXPECT_EQ(fan.manual, held);
    }
    // Ftst reads 1 while the fans are held and 0 once they are released.
    EXPECT_EQ(mac.ftst(), held ? 1 : 0);
  }
}

// Downward moves are limited to 200 rpm per step, while upward moves jump straight to the curve's
// value.
TEST_F(ControllerTest, HeldFansComeDownByAtMost200PerStepAndRiseAtOnce) {
  auto& mac = startMac(testsupport::testMac(), 67.5);
  auto& controller = makeController();
  controller.step();
  ASSERT_EQ(controller.status().targetRPM, 5000);

  struct Step {
    double celsius;
    double expected;
  };
  // The curve asks for 3500 at 50 C, 4850 at 66.25 C and 5600 at 72.5 C.
  const std::vector<Step> steps{{50, 4800}, {50, 4600}, {50, 4400}, {66.25, 4850}, {72.5, 5600}, {50, 5400}};
  // From 5000, the 50 C target of 3500 is approached 200 at a time: 4800, 4600, 4400. Then 4850 is
  // above 4400, so it is taken at once, as is 5600, and the last 50 C step only drops to 5400.
  for (const Step& s : steps) {
    SCOPED_TRACE(s.expected);
    mac.setTemperature(s.celsius);
    controller.step();
    EXPECT_EQ(controller.status().targetRPM, s.expected);
    // lastTarget follows the ramped value, not the curve's, so the next step's 200 rpm limit
    // counts from it.
    EXPECT_EQ(controller.lastTarget(), s.expected);
    EXPECT_EQ(mac.fans()[0].target, s.expected);
  }
  // Counted without take(), so this covers every step: only the first step's hold and state lines
  // were logged, and the state stays boosting throughout.
  EXPECT_EQ(log_.messages().size(), 2U) << "a hold in force logs no further hold lines";
}

// A new target closer than 50 rpm to the held one is not written; a difference of exactly 50 is.
TEST_F(ControllerTest, TargetWithin50OfTheHoldIsNotRewrittenUnlessAFanIsAutomatic) {
  auto& mac = startMac();
  auto& controller = makeController();
  nimbrel::FanConfig config;
  config.mode = FanMode::max;
  config.maxRPM = 4000;
  controller.apply(config);
  ASSERT_EQ(controller.status().targetRPM, 4000);

  // Clearing the write log here makes writesTo count only the writes made by the applies below.
  mac.clearWriteLog();
  config.maxRPM = 4049.4;  // rounds to 4049: 49 away
  // apply updates the target at once, with no separate step needed.
  controller.apply(config);
  EXPECT_EQ(writesTo("F0Tg") + writesTo("F1Tg"), 0U);
  // The skipped write also leaves the reported target and lastTarget at 4000, so the 50 rpm gap is
  // always measured against what the SMC actually holds.
  EXPECT_EQ(controller.status().targetRPM, 4000);
  EXPECT_EQ(controller.lastTarget(), 4000);

  // 4050 − 4000 = 50 is outside the skip band, so the target key is written.
  config.maxRPM = 4050;
  controller.apply(config);
  EXPECT_EQ(writesTo("F0Tg"), 1U);
  EXPECT_EQ(controller.status().targetRPM, 4050);

  // Somebody else puts fan 1 back to automatic: the same target is written again.
  const std::uint8_t automatic = 0;
  // Written straight through the shared SMC connection, past the controller, so only the step's
  // own look at the fan modes can notice it.
  ASSERT_TRUE(smc_->write("F1Md", std::span(&automatic, 1)));
  mac.clearWriteLog();
  // The target has not changed, yet the automatic fan makes the step write both fans' targets
  // again and return fan 1 to manual.
  controller.step();
  EXPECT_EQ(writesTo("F0Tg"), 1U);
  EXPECT_EQ(writesTo("F1Tg"), 1U);
  EXPECT_EQ(mac.fans()[1].mode, 1);
}

TEST_F(ControllerTest, RefusedHoldLogsEveryTimeButTheStateOnceAndRetriesEachStep) {
  auto& mac = startMac();
  // Every attempt to set a target is refused until clearFaults.
  mac.inject(nimsim::FaultKind::targetRefused);
  auto& controller = makeController();
  log_.take();

  // Three steps show the pattern: the refusal line on each step, but the state line only when the
  // state first becomes smcRefused.
  for (int i = 0; i < 3; ++i) {
    controller.step();
    EXPECT_EQ(controller.status().state, FanState::smcRefused);
    // A refused hold counts as no hold: target 0 and holding() false.
    EXPECT_EQ(controller.status().targetRPM, 0);
    EXPECT_FALSE(controller.holding());
  }
  EXPECT_EQ(log_.take(),
            (std::vector<std::string>{"SMC refused manual fan mode", "state smcRefused, 60 C, AC, idle 0 s",
                                      "SMC refused manual fan mode", "SMC refused manual fan mode"}));

  mac.clearFaults();
  // The retry succeeds on the first step after the fault is cleared, at the 60 C target of 4100,
  // and a state line appears again because the state changed.
  controller.step();
  EXPECT_EQ(log_.take(),
            (std::vector<std::string>{"holding fans at 4100 rpm (boosting)", "state boosting, 60 C, AC, idle 0 s"}));
}

TEST_F(ControllerTest, ReleasesOnlyWhatIsHeldOrManual) {
  auto& mac = startMac();
  writeConfigFile(R"({"mode":"off"})");
  auto& controller = makeController();
  // With mode off, nothing held and every fan in automatic, the release writes nothing at all.
  controller.step();
  EXPECT_TRUE(mac.writeLog().empty()) << "nothing held and nothing manual: no SMC write";

  // A fan left in manual mode by somebody else is handed back too.
  const std::uint8_t manual = 1;
  // Ftst and F0Md are set through the shared connection, as another program would set them.
  ASSERT_TRUE(smc_->write("Ftst", std::span(&manual, 1)));
  ASSERT_TRUE(smc_->write("F0Md", std::span(&manual, 1)));
  ASSERT_EQ(mac.fans()[0].mode, 1);
  log_.take();
  controller.step();
  // Only the release line appears: the state is still off, so no new state line is logged.
  EXPECT_EQ(log_.take(), std::vector<std::string>{"released fans to macOS (off)"});
  EXPECT_EQ(mac.fans()[0].mode, 0);
  EXPECT_EQ(mac.ftst(), 0);
}

TEST_F(ControllerTest, HeldFansAreReleasedWhenTheChargerGoesEvenWhenHot) {
  // 100 C is past the 95 C safety threshold, so the first step holds at the fans' 7000 maximum.
  auto& mac = startMac(testsupport::testMac(), 100);
  auto& controller = makeController();
  controller.step();
  ASSERT_EQ(controller.status().state, FanState::safety);
  log_.take();

  // Losing the charger outranks safety: the hold is released even at 100 C.
  mac.setPower(nimsim::Power::battery);
  controller.step();
  EXPECT_EQ(log_.take(), (std::vector<std::string>{"released fans to macOS (waitingForCharger)",
                                                   "state waitingForCharger, 100 C, battery, idle 0 s"}));
  EXPECT_FALSE(controller.holding());
  // Release resets lastTarget to 0, and that is what keeps the next hold from ramping.
  EXPECT_EQ(controller.lastTarget(), 0);
  EXPECT_EQ(mac.fans()[0].mode, 0);

  // After a release the next hold starts at its target at once, with no ramp from the old speed.
  mac.setPower(nimsim::Power::ac);
  mac.setTemperature(50);
  controller.step();
  // With a ramp from 7000 this would have been 6800; the curve's 3500 is taken directly.
  EXPECT_EQ(controller.status().targetRPM, 3500);
}

TEST_F(ControllerTest, StepWithoutFansWritesNothingAndLogsItsStateOnce) {
  nimsim::Options options = testsupport::testMac();
  options.fanCount = 0;
  // 70 C would normally call for a hold, but with no fans there is nothing to hold.
  auto& mac = startMac(options, 70);
  auto& controller = makeController();
  log_.take();

  controller.step();
  controller.step();

  // Two steps give one state line, because a repeated state is not logged again.
  EXPECT_EQ(log_.take(), std::vector<std::string>{"state noFans, 70 C, AC, idle 0 s"});
  EXPECT_EQ(controller.status().state, FanState::noFans);
  EXPECT_TRUE(controller.status().fans.empty());
  // The temperature is still read and reported when there are no fans.
  EXPECT_EQ(controller.status().chipTemp, 70);
  EXPECT_TRUE(mac.writeLog().empty());
}

// The decoded configuration keeps the file's values; only a copy used for the step is brought into
// range.
TEST_F(ControllerTest, HandEditedOutOfRangeConfigStaysAsDecodedWhileTheStepUsesTheSanitisedCopy) {
  startMac(testsupport::testMac(), 40);
  writeConfigFile(R"({"minRPM":100,"maxRPM":99999,"fullTemp":20})");
  auto& controller = makeController();
  controller.step();

  // minRPM 100 survives in config() and in status().config, yet the hold uses testMac's fanMinRPM
  // of 1200.
  EXPECT_EQ(controller.config().minRPM, 100);
  EXPECT_EQ(controller.status().config, controller.config());
  EXPECT_EQ(controller.status().targetRPM, 1200) << "held at the fans' own minimum";
}

// release writes its full sequence unconditionally, unlike the step's release path, which is
// skipped when nothing is held or manual.
TEST_F(ControllerTest, ReleaseSequenceRunsEvenWithNothingHeld) {
  auto& mac = startMac();
  auto& controller = makeController();
  log_.take();
  controller.release("stopping");
  EXPECT_EQ(log_.take(), std::vector<std::string>{"released fans to macOS (stopping)"});
  const auto writes = mac.writeLog();
  // One write per key: both fans' mode keys, then Ftst last.
  ASSERT_EQ(writes.size(), 3U);
  EXPECT_EQ(writes[0].key, "F0Md");
  EXPECT_EQ(writes[1].key, "F1Md");
  EXPECT_EQ(writes[2].key, "Ftst");
}

TEST_F(ControllerTest, FanMaximumThatReadsAsNaNTakesNoPartInTheSafetyTarget) {
  struct Case {
    const char* name;
    std::vector<std::string> nanKeys;
    std::vector<std::string> expectedLines;
    std::size_t expectedTargetWrites;
  };
  // One fan's maximum unreadable as a number, then both.
  const std::vector<Case> cases{
      {"first fan's maximum", {"F0Mx"}, {"holding fans at 6500 rpm (safety)", "state safety, 96 C, AC, idle 0 s"}, 2},
      {"second fan's maximum", {"F1Mx"}, {"holding fans at 6500 rpm (safety)", "state safety, 96 C, AC, idle 0 s"}, 2},
      // With no maximum to go by, no fan is given a target and the step still ends.
      {"every maximum", {"F0Mx", "F1Mx"}, {"SMC refused manual fan mode", "state smcRefused, 96 C, AC, idle 0 s"}, 0},
  };
  // NaN and 6500 are stored as the raw four bytes of a float, in the machine's own byte order, for
  // redefining the "flt " maximum keys.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::vector<std::uint8_t> nanBytes(4);
  std::memcpy(nanBytes.data(), &nan, 4);
  const float lowerMax = 6500;
  std::vector<std::uint8_t> lowerMaxBytes(4);
  std::memcpy(lowerMaxBytes.data(), &lowerMax, 4);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // 96 C is past the 95 C threshold, so every case takes the safety path, whose target comes
    // from the fans' maxima.
    auto& mac = startMac(testsupport::testMac(), 96);
    // The readable maximum is the lower one, so the target shows which fan it came from.
    mac.defineKey("F0Mx", "flt ", lowerMaxBytes);
    mac.defineKey("F1Mx", "flt ", lowerMaxBytes);
    // A NaN maximum replaces the 6500 just defined for that fan.
    for (const std::string& key : c.nanKeys) {
      mac.defineKey(key, "flt ", nanBytes);
    }
    auto& controller = makeController();
    log_.take();
    // Both logs are cleared after construction, so only the step itself is measured.
    mac.clearWriteLog();

    controller.step();

    EXPECT_EQ(log_.take(), c.expectedLines);
    // One target write per fan when a maximum is readable, and none when both are NaN.
    EXPECT_EQ(writesTo("F0Tg") + writesTo("F1Tg"), c.expectedTargetWrites);
    EXPECT_FALSE(controller.status().encode().has_value()) << "the status shows the broken maximum as read";
  }
}

}  // namespace
