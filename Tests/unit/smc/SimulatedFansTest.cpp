// The SMC through the stand-in's IOKit against the simulated Mac: opening and closing, the fan readout,
// the manual hold with its mode retries and clamping, and the release, with their exchange counts.
#include <gtest/gtest.h>

#include <bit>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <standin/Inspect.hpp>
#include <standin/Machine.hpp>

#include "Library/SimulatedMac.hpp"
#include "Shared/SMC/SMC.hpp"

namespace nimbrel {
namespace {

using nimsim::FaultKind;
using Bytes = std::vector<std::uint8_t>;

// Forwards to the simulated Mac, records how the user client is called, and can answer every call with
// an output size of 0, which the SMC must not look at.
class RecordingMachine final : public standin::Machine {
 public:
  // Shares the simulated Mac with the test, so the test sees every state change made through this
  // machine.
  explicit RecordingMachine(std::shared_ptr<nimsim::SimulatedMac> mac) : mac_(std::move(mac)) {}

  bool hasService(std::string_view className) override { return mac_->hasService(className); }
  // Records each type the SMC asks for; the open test expects exactly one open, with type 0.
  int openUserClient(std::string_view className, std::uint32_t type) override {
    openTypes.push_back(type);
    return mac_->openUserClient(className, type);
  }
  int callStructMethod(std::uint32_t selector, const std::uint8_t* input, std::size_t inputSize, std::uint8_t* output,
                       std::size_t* outputSize) override {
    // Selector and sizes are recorded before forwarding, so the second size is the room the SMC
    // offered, not what came back.
    selectors.push_back(selector);
    sizes.push_back({inputSize, *outputSize});
    // The key of every read request (command 5 at offset 42); the code sits little-endian in bytes 0-3.
    if (inputSize == 80 && input[42] == 5) {
      // Reverses bytes 3 down to 0 to restore reading order, for example 6D 75 4E 46 back to
      // "FNum".
      readKeys.push_back(std::string{static_cast<char>(input[3]), static_cast<char>(input[2]),
                                     static_cast<char>(input[1]), static_cast<char>(input[0])});
    }
    // The Mac's status is returned unchanged, including on failure.
    const int status = mac_->callStructMethod(selector, input, inputSize, output, outputSize);
    // Zeroing happens after the Mac has filled the reply, so the data and result byte stay intact;
    // only the reported size is lost.
    if (zeroOutputSize) {
      *outputSize = 0;
    }
    return status;
  }
  void closeUserClient() override { mac_->closeUserClient(); }
  std::optional<std::vector<standin::HIDService>> hidServices(std::int64_t page, std::int64_t usage) override {
    return mac_->hidServices(page, usage);
  }
  std::optional<standin::PowerSnapshot> powerSnapshot() override { return mac_->powerSnapshot(); }
  std::optional<standin::PropertyValue> registryProperty(std::string_view className, std::string_view key) override {
    return mac_->registryProperty(className, key);
  }

  // Public so tests can switch it and read or clear the records directly.
  bool zeroOutputSize = false;
  std::vector<std::uint32_t> openTypes;
  std::vector<std::uint32_t> selectors;
  std::vector<std::pair<std::size_t, std::size_t>> sizes;  // input size, output size offered
  std::vector<std::string> readKeys;

 private:
  std::shared_ptr<nimsim::SimulatedMac> mac_;
};

// The target bytes as a little-endian float, decoded here on their own.
double targetFrom(const Bytes& bytes) {
  // A target is never -1 in any case, so a write of the wrong length fails the comparison.
  if (bytes.size() != 4) {
    return -1;
  }
  // Little-endian assembly: 00 00 96 44 decodes to 1200.0.
  const std::uint32_t bits = static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
                             static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
  // Widening to double lets the result be compared exactly with the double targets in the cases.
  return static_cast<double>(std::bit_cast<float>(bits));
}

// Keeps log order, so tests can check the order of writes as well as which keys were written.
std::vector<std::string> keysWritten(const std::vector<nimsim::KeyWrite>& log) {
  std::vector<std::string> keys;
  for (const auto& entry : log) {
    keys.push_back(entry.key);
  }
  return keys;
}

// Filters one key's writes and keeps their order, for counting retries and reading the bytes of a
// write.
std::vector<nimsim::KeyWrite> writesTo(const std::vector<nimsim::KeyWrite>& log, const std::string& key) {
  std::vector<nimsim::KeyWrite> found;
  for (const auto& entry : log) {
    if (entry.key == key) {
      found.push_back(entry);
    }
  }
  return found;
}

class SimulatedSMC : public ::testing::Test {
 protected:
  // Every test starts on a default Mac; tests that need other options call start again.
  void SetUp() override { start({}); }

  // A fresh Mac with these options; the SMC's sleeps move its clock instead of waiting.
  void start(nimsim::Options options) {
    // The old SMC is destroyed before its Mac and machine are replaced. The new one opens only
    // after install and resetInspection, so its handles are counted from zero.
    smc_.reset();
    mac_ = std::make_shared<nimsim::SimulatedMac>(options);
    machine_ = std::make_shared<RecordingMachine>(mac_);
    standin::installMachine(machine_);
    standin::resetInspection();
    sleeps_.clear();
    // The hook records each sleep and advances the Mac's clock by it, so delays such as
    // unlockDelay pass in simulated time without real waiting.
    smc_ = SMC::open([this](std::chrono::microseconds duration) {
      sleeps_.push_back(duration);
      mac_->advance(duration);
    });
    ASSERT_NE(smc_, nullptr);
    // Leaves in the log only the writes made after opening.
    mac_->clearWriteLog();
  }

  // The difference in the Mac's counter counts every exchange the action causes, info requests
  // included.
  std::uint64_t exchangesDuring(const std::function<void()>& action) {
    const std::uint64_t before = mac_->exchangeCount();
    action();
    return mac_->exchangeCount() - before;
  }

  std::shared_ptr<nimsim::SimulatedMac> mac_;
  std::shared_ptr<RecordingMachine> machine_;
  std::vector<std::chrono::microseconds> sleeps_;
  std::unique_ptr<SMC> smc_;
};

TEST_F(SimulatedSMC, OpenUsesTheStructMethodOfTheUserClientAndCloseReleasesIt) {
  EXPECT_TRUE(mac_->userClientOpen());
  EXPECT_EQ(machine_->openTypes, std::vector<std::uint32_t>{0});
  // The read gives at least one exchange for the loop to check: each one uses selector 2 with 80
  // bytes in and 80 offered out.
  ASSERT_TRUE(smc_->read("FNum").has_value());
  for (std::size_t i = 0; i < machine_->selectors.size(); ++i) {
    EXPECT_EQ(machine_->selectors[i], 2u);
    EXPECT_EQ(machine_->sizes[i].first, SMC::kBlockSize);
    EXPECT_EQ(machine_->sizes[i].second, SMC::kBlockSize);
  }
  // Destroying the SMC must close the user client and leave no live handle and nothing released
  // twice.
  smc_.reset();
  EXPECT_FALSE(mac_->userClientOpen());
  EXPECT_EQ(standin::liveHandleCount(), 0u);
  EXPECT_EQ(standin::handleOverReleaseCount(), 0u);
  EXPECT_EQ(standin::overReleaseCount(), 0u);
}

TEST_F(SimulatedSMC, OpeningFailsCleanlyWithoutServiceOrWhenRefused) {
  // Both a missing service and a refused open must give no SMC and leak nothing.
  for (const FaultKind fault : {FaultKind::noSMCService, FaultKind::smcOpenRefused}) {
    SCOPED_TRACE(static_cast<int>(fault));
    smc_.reset();
    mac_->inject(fault);
    standin::resetInspection();
    EXPECT_EQ(SMC::open(), nullptr);
    EXPECT_FALSE(mac_->userClientOpen());
    EXPECT_EQ(standin::liveHandleCount(), 0u);
    EXPECT_EQ(standin::handleOverReleaseCount(), 0u);
    // The matching dictionary went to the lookup, which consumed it: nothing left, nothing freed twice.
    EXPECT_EQ(standin::liveObjectCount(), 0u);
    EXPECT_EQ(standin::overReleaseCount(), 0u);
    // Clears the fault so the next iteration injects only its own.
    mac_->clearFaults();
  }
}

TEST_F(SimulatedSMC, TheReturnedOutputSizeIsNotExamined) {
  // The reply bytes are intact, so the read can succeed only if the SMC ignores the reported size.
  machine_->zeroOutputSize = true;
  // Both bytes come back, because the read asks for the size that key info gave.
  mac_->defineKey("FNum", "ui8 ", {2, 7});
  EXPECT_EQ(smc_->read("FNum"), (Bytes{2, 7}));
}

TEST_F(SimulatedSMC, FansReadEveryKeyOfEveryFanInIndexOrder) {
  for (const int count : {1, 2, 3}) {
    SCOPED_TRACE(count);
    nimsim::Options options;
    options.fanCount = count;
    options.fanMinRPM = 1300;
    options.fanMaxRPM = 5800;
    start(options);
    std::vector<Fan> fans;
    machine_->readKeys.clear();
    // FNum costs 2 exchanges (info and read), and each fan has five keys at 2 exchanges each:
    // three fans give 2 + 30 = 32.
    EXPECT_EQ(exchangesDuring([&] { fans = smc_->fans(); }), 2u + 10u * static_cast<unsigned>(count));
    ASSERT_EQ(fans.size(), static_cast<std::size_t>(count));
    std::vector<std::string> expectedKeys{"FNum"};
    for (int i = 0; i < count; ++i) {
      for (const char* suffix : {"Ac", "Tg", "Mn", "Mx", "Md"}) {
        expectedKeys.push_back("F" + std::to_string(i) + suffix);
      }
    }
    // FNum comes first, then each fan's Ac, Tg, Mn, Mx and Md in turn, fan by fan.
    EXPECT_EQ(machine_->readKeys, expectedKeys);
    const auto truth = mac_->fans();
    for (std::size_t i = 0; i < fans.size(); ++i) {
      EXPECT_EQ(fans[i].min, 1300);
      EXPECT_EQ(fans[i].max, 5800);
      // The truth is passed through float because the SMC carries speeds as 4-byte floats; after
      // that, exact equality holds.
      EXPECT_EQ(fans[i].actual, static_cast<double>(static_cast<float>(truth[i].actual)));
      EXPECT_EQ(fans[i].target, static_cast<double>(static_cast<float>(truth[i].target)));
      EXPECT_FALSE(fans[i].manual);
    }
  }
}

TEST_F(SimulatedSMC, FansWithoutAReadableCountAreNoneAndNoFanKeyIsRead) {
  struct Case {
    std::string name;
    std::function<void(nimsim::SimulatedMac&)> arrange;
    std::uint64_t exchanges;
  };
  // A missing count fails at key info after 1 exchange. An empty or zero count needs info and
  // read, 2 exchanges. No fan key is read in any case.
  const std::vector<Case> cases = {
      {"count missing", [](auto& mac) { mac.inject(FaultKind::missingKey, "FNum"); }, 1},
      {"count empty", [](auto& mac) { mac.defineKey("FNum", "ui8 ", {}); }, 2},
      {"count zero", [](auto& mac) { mac.inject(FaultKind::noFans); }, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start({});
    c.arrange(*mac_);
    // Starting with one element shows that fans() replaced the vector with an empty one.
    std::vector<Fan> fans{Fan{}};
    EXPECT_EQ(exchangesDuring([&] { fans = smc_->fans(); }), c.exchanges);
    EXPECT_TRUE(fans.empty());
  }
}

TEST_F(SimulatedSMC, FanFieldsDecodeByLengthAndDefaultWhenUnreadable) {
  // Only the first byte, 2, counts, so there are two fans.
  mac_->defineKey("FNum", "ui8 ", {2, 7});  // only the first byte counts
  mac_->defineKey("F0Ac", "flt ", {0x00, 0x00, 0x96, 0x44});
  mac_->defineKey("F0Md", "ui8 ", {1});
  mac_->defineKey("F1Md", "ui8 ", {2});
  // F0Tg of the wrong size decodes to 0. The four missing F1 keys decode to 0. F0Mn and F0Mx keep
  // the Mac's own values, which the test expects to be 1200 and 6000.
  mac_->inject(FaultKind::wrongKeySize, "F0Tg");
  for (const char* suffix : {"Ac", "Tg", "Mn", "Mx"}) {
    mac_->inject(FaultKind::missingKey, std::string("F1") + suffix);
  }

  const auto fans = smc_->fans();

  ASSERT_EQ(fans.size(), 2u);
  // F0Ac's bytes 00 00 96 44 decode to 1200.
  EXPECT_EQ(fans[0].actual, 1200.0);
  EXPECT_EQ(fans[0].target, 0.0);  // a speed key of the wrong size
  EXPECT_EQ(fans[0].min, 1200.0);
  EXPECT_EQ(fans[0].max, 6000.0);
  EXPECT_TRUE(fans[0].manual);
  EXPECT_EQ(fans[1].actual, 0.0);
  EXPECT_EQ(fans[1].target, 0.0);
  EXPECT_EQ(fans[1].min, 0.0);
  EXPECT_EQ(fans[1].max, 0.0);
  EXPECT_FALSE(fans[1].manual);  // mode byte 2 is not manual
}

TEST_F(SimulatedSMC, HoldWithEveryFanAlreadyManualOnlyMovesTheTargets) {
  // The first hold puts both fans in manual mode; clearing the log then leaves only the second
  // hold's writes.
  ASSERT_TRUE(smc_->setManual(2000));
  mac_->clearWriteLog();

  bool held = false;
  EXPECT_EQ(exchangesDuring([&] { held = smc_->setManual(2500); }), 20u);
  EXPECT_TRUE(held);
  EXPECT_EQ(keysWritten(mac_->writeLog()), (std::vector<std::string>{"F0Tg", "F1Tg"}));
  // No sleeps and no mode writes show that the mode step is skipped when every fan already reads
  // manual.
  EXPECT_TRUE(sleeps_.empty());
  for (const auto& fan : mac_->fans()) {
    EXPECT_EQ(fan.target, 2500);
    EXPECT_EQ(fan.mode, 1);
  }
}

TEST_F(SimulatedSMC, ModeRetriesUntilTheSystemLetsGo) {
  nimsim::Options options;
  // With 600 ms and 250 ms sleeps, the fourth mode attempt, at 750 ms, is the first one past the
  // delay.
  options.unlockDelay = std::chrono::milliseconds(600);
  start(options);

  EXPECT_TRUE(smc_->setManual(3000));

  // 0, 250 and 500 ms are too early; 750 ms is past the delay. The second fan is already free by then.
  EXPECT_EQ(sleeps_, std::vector<std::chrono::microseconds>(3, std::chrono::microseconds(250'000)));
  const auto log = mac_->writeLog();
  // Ftst is written once, F0Md four times (at 0, 250, 500 and 750 ms) and F1Md once.
  EXPECT_EQ(writesTo(log, "Ftst").size(), 1u);
  EXPECT_EQ(writesTo(log, "F0Md").size(), 4u);
  EXPECT_EQ(writesTo(log, "F1Md").size(), 1u);
  // The flag stays at 1 while the fans are held.
  EXPECT_EQ(mac_->ftst(), 1);
  for (const auto& fan : mac_->fans()) {
    EXPECT_EQ(fan.mode, 1);
    EXPECT_EQ(fan.target, 3000);
  }
}

TEST_F(SimulatedSMC, ModeThatNeverTakesGivesUpAfterFortyAttempts) {
  struct Case {
    std::string name;
    std::function<void(nimsim::SimulatedMac&)> arrange;
    std::size_t modeWrites;
  };
  const std::vector<Case> cases = {
      {"mode writes do not take", [](auto& mac) { mac.inject(FaultKind::modeNeverTakes, "F0Md"); }, 40},
      // The size check refuses before any write command: the mode key is never written.
      {"mode key of 2 bytes", [](auto& mac) { mac.inject(FaultKind::wrongKeySize, "F0Md"); }, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start({});
    c.arrange(*mac_);
    EXPECT_FALSE(smc_->setManual(3000));
    // Both cases use up all 40 sleeps, whether the mode writes are sent or refused by the size
    // check.
    EXPECT_EQ(sleeps_.size(), 40u);
    const auto log = mac_->writeLog();
    EXPECT_EQ(writesTo(log, "F0Md").size(), c.modeWrites);
    // A first fan that never turns manual stops the hold before its own target and before the
    // second fan.
    EXPECT_TRUE(writesTo(log, "F0Tg").empty());
    EXPECT_TRUE(writesTo(log, "F1Md").empty());
    EXPECT_TRUE(writesTo(log, "F1Tg").empty());
  }
}

TEST_F(SimulatedSMC, TargetIsClampedLowerLimitFirst) {
  struct Case {
    std::string name;
    double rpm;
    std::optional<float> lower;  // none: the key cannot be read
    std::optional<float> upper;
    double target;
  };
  // Cases: lower first, then upper. Request 1500 with limits 2000 and 1800 is raised to 2000, then
  // lowered to 1800. With no readable upper limit, the request itself serves as the upper limit:
  // 1000 is raised to 2000, then lowered back to 1000.
  const std::vector<Case> cases = {
      {"below the range", 1500, 2000.0f, 5000.0f, 2000},
      {"above the range", 6000, 2000.0f, 5000.0f, 5000},
      {"inside the range", 3000, 2000.0f, 5000.0f, 3000},
      {"upper below lower wins", 1500, 2000.0f, 1800.0f, 1800},
      {"upper unreadable", 7000, 2000.0f, std::nullopt, 7000},
      // The missing upper limit is the request itself, and the upper limit is applied last.
      {"upper unreadable, below lower", 1000, 2000.0f, std::nullopt, 1000},
      {"lower unreadable", 500, std::nullopt, 5000.0f, 500},
  };
  // An absent limit is a missing key; otherwise the float goes in as four little-endian bytes of
  // type "flt ".
  const auto defineLimit = [this](const std::string& key, std::optional<float> value) {
    if (!value) {
      mac_->inject(FaultKind::missingKey, key);
      return;
    }
    const auto bits = std::bit_cast<std::uint32_t>(*value);
    mac_->defineKey(key, "flt ",
                    {static_cast<std::uint8_t>(bits), static_cast<std::uint8_t>(bits >> 8),
                     static_cast<std::uint8_t>(bits >> 16), static_cast<std::uint8_t>(bits >> 24)});
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    nimsim::Options options;
    // With one fan, the hold makes exactly one F0Tg write.
    options.fanCount = 1;
    start(options);
    defineLimit("F0Mn", c.lower);
    defineLimit("F0Mx", c.upper);
    EXPECT_TRUE(smc_->setManual(c.rpm));
    const auto targets = writesTo(mac_->writeLog(), "F0Tg");
    ASSERT_EQ(targets.size(), 1u);
    EXPECT_EQ(targetFrom(targets[0].bytes), c.target);
  }
}

TEST_F(SimulatedSMC, TargetIsWrittenAsALittleEndianFloat) {
  EXPECT_TRUE(smc_->setManual(1200));
  const auto targets = writesTo(mac_->writeLog(), "F0Tg");
  ASSERT_EQ(targets.size(), 1u);
  // 1200 as a little-endian float, the same bytes F0Ac decodes from in the field test.
  EXPECT_EQ(targets[0].bytes, (Bytes{0x00, 0x00, 0x96, 0x44}));
}

TEST_F(SimulatedSMC, FailingTargetWriteStopsBeforeTheNextFan) {
  // The refused target on fan 0 fails the hold; fan 1's mode and target are never written, and its
  // mode stays 0.
  mac_->inject(FaultKind::targetRefused, "F0Tg");
  EXPECT_FALSE(smc_->setManual(3000));
  const auto log = mac_->writeLog();
  EXPECT_EQ(writesTo(log, "F0Tg").size(), 1u);
  EXPECT_TRUE(writesTo(log, "F1Md").empty());
  EXPECT_TRUE(writesTo(log, "F1Tg").empty());
  EXPECT_EQ(mac_->fans()[1].mode, 0);
}

TEST_F(SimulatedSMC, NoFansRefusesTheHoldButTheReleaseStillClearsTheFlag) {
  mac_->inject(FaultKind::noFans);
  EXPECT_FALSE(smc_->setManual(3000));
  // The refusal comes before any write, Ftst included.
  EXPECT_TRUE(mac_->writeLog().empty());

  // With no fans, release writes only Ftst = 0.
  smc_->releaseToSystem();
  const auto log = mac_->writeLog();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].key, "Ftst");
  EXPECT_EQ(log[0].bytes, Bytes{0});
}

TEST_F(SimulatedSMC, TargetThatIsNotANumberIsRefusedBeforeAnyWrite) {
  // NaN is refused before any key is written.
  EXPECT_FALSE(smc_->setManual(std::numeric_limits<double>::quiet_NaN()));
  EXPECT_TRUE(mac_->writeLog().empty());
}

TEST_F(SimulatedSMC, ReleaseSetsEveryModeToAutomaticThenClearsTheFlag) {
  for (const int count : {2, 3}) {
    SCOPED_TRACE(count);
    nimsim::Options options;
    options.fanCount = count;
    start(options);
    ASSERT_TRUE(smc_->setManual(4000));
    mac_->clearWriteLog();

    // Release costs 4 + 2 × fans exchanges: 8 for two fans, 10 for three.
    EXPECT_EQ(exchangesDuring([&] { smc_->releaseToSystem(); }), 4u + 2u * static_cast<unsigned>(count));

    std::vector<std::string> expected;
    for (int i = 0; i < count; ++i) {
      expected.push_back("F" + std::to_string(i) + "Md");
    }
    // Ftst is cleared last, after every fan's mode has been set to 0.
    expected.emplace_back("Ftst");
    const auto log = mac_->writeLog();
    EXPECT_EQ(keysWritten(log), expected);
    for (const auto& entry : log) {
      EXPECT_EQ(entry.bytes, Bytes{0}) << entry.key;
    }
    EXPECT_EQ(mac_->ftst(), 0);
    for (const auto& fan : mac_->fans()) {
      EXPECT_EQ(fan.mode, 0);
    }
  }
}

TEST_F(SimulatedSMC, ReleaseGoesOnPastAFanThatFails) {
  ASSERT_TRUE(smc_->setManual(4000));
  mac_->clearWriteLog();
  // F0Md's write fails with a kernel error and does not appear in the log; release still reaches
  // F1Md and Ftst.
  mac_->inject(FaultKind::kernelError, "F0Md");

  smc_->releaseToSystem();

  EXPECT_EQ(keysWritten(mac_->writeLog()), (std::vector<std::string>{"F1Md", "Ftst"}));
  EXPECT_EQ(mac_->fans()[1].mode, 0);
  EXPECT_EQ(mac_->ftst(), 0);
}

}  // namespace
}  // namespace nimbrel
