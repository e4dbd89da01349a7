// The simulated SMC as a client sees it through the parameter block: layout, key info, reads, writes,
// the unlock delay before a mode takes, the fans' lag and the system's own control.
#include <gtest/gtest.h>

#include <IOKit/IOKitLib.h>

#include <chrono>
#include <cmath>
#include <limits>

#include "Library/SimulatedMac.hpp"
#include "SmcTalk.hpp"

using namespace std::chrono_literals;
using namespace simtest;

namespace {

// Exercises the simulated SMC only through raw parameter blocks, using helpers such as call,
// request, readKey and writeKey, just as a client would. The SmcKeyStore fixture opens the
// AppleSMC user client on construction, and manualHold puts a fan into manual mode through Ftst
// and its mode key. The cases cover key info, size checks, little-endian floats, the 32-byte read
// window, malformed struct calls and the write log. The UnlockDelay fixture adds a delay that Ftst
// must outlast before a mode write takes. The later cases show fans lagging behind their targets
// and the system rewriting targets of fans in automatic mode.
class SmcKeyStore : public ::testing::Test {
 protected:
  // EXPECT is used instead of ASSERT because googletest's fatal assertions cannot be used in a
  // constructor.
  explicit SmcKeyStore(nimsim::Options options = {}) : mac(options) {
    EXPECT_EQ(mac.openUserClient("AppleSMC", 0), kIOReturnSuccess);
  }
  // This relies on the mode taking at once, which holds under the default options but not under
  // UnlockDelay.
  void manualHold(int fan) {
    ASSERT_TRUE(writeKey(mac, "Ftst", {1}));
    ASSERT_TRUE(writeKey(mac, "F" + std::to_string(fan) + "Md", {1}));
    ASSERT_EQ(mac.fans()[static_cast<std::size_t>(fan)].mode, 1);
  }
  nimsim::SimulatedMac mac;
};

TEST_F(SmcKeyStore, ReadsTheKeyCodeLittleEndianAndAnswersInfoAtTheFixedOffsets) {
  Block block{};
  block[0] = 0x6D;  // "FNum" with its last character first
  block[1] = 0x75;
  block[2] = 0x4E;
  block[3] = 0x46;
  // Offset 42 of the block carries the command byte.
  block[42] = kInfo;
  Answer answer = call(mac, block);
  ASSERT_EQ(answer.status, kIOReturnSuccess);
  EXPECT_EQ(answer.result(), 0);
  EXPECT_EQ(answer.size(), 1U);
  EXPECT_EQ(answer.type(), code("ui8 "));
}

TEST_F(SmcKeyStore, KeyInfoGivesEachKeyItsSizeAndType) {
  struct Case {
    std::string key;
    std::uint32_t size;
    std::string type;
  };
  const std::vector<Case> cases = {
      {"FNum", 1, "ui8 "}, {"Ftst", 1, "ui8 "}, {"F0Ac", 4, "flt "}, {"F0Tg", 4, "flt "},
      {"F1Mn", 4, "flt "}, {"F1Mx", 4, "flt "}, {"F1Md", 1, "ui8 "},
  };
  for (const Case& c : cases) {
    Answer answer = call(mac, request(c.key, kInfo));
    EXPECT_EQ(answer.result(), 0) << c.key;
    EXPECT_EQ(answer.size(), c.size) << c.key;
    EXPECT_EQ(answer.type(), code(c.type)) << c.key;
  }
}

TEST_F(SmcKeyStore, UnknownKeysAndCommandsAnswerWithAResultByte) {
  for (const std::string key : {"F2Ac", "F0Zz", "ABCD", "FNu"}) {  // two fans: F2 does not exist
    for (std::uint8_t command : {kInfo, kRead}) {
      // Every request asks for 4 bytes. The kernel call still succeeds, and the refusal shows only
      // in the result byte.
      Answer answer = call(mac, request(key, command, 4));
      EXPECT_EQ(answer.status, kIOReturnSuccess) << key;
      EXPECT_NE(answer.result(), 0) << key << " command " << int{command};
    }
  }
  // Command 7 is not a known command, so the result byte is nonzero even for a valid key.
  EXPECT_NE(call(mac, request("FNum", 7, 1)).result(), 0);
}

TEST_F(SmcKeyStore, SpeedsAreLittleEndianSinglePrecision) {
  EXPECT_EQ(readKey(mac, "F0Mn"), (std::vector<std::uint8_t>{0x00, 0x00, 0x96, 0x44}));  // 1200
  // The maximum fan speed reads as a single-precision float.
  EXPECT_EQ(readFloat(mac, "F1Mx"), 6000.0F);
  EXPECT_EQ(readKey(mac, "FNum"), std::vector<std::uint8_t>{2});
}

TEST_F(SmcKeyStore, ReadGivesAtMostThirtyTwoBytesAndSizeZeroReadsEmpty) {
  std::vector<std::uint8_t> forty(40);
  for (std::size_t i = 0; i < forty.size(); ++i) {
    forty[i] = static_cast<std::uint8_t>(i + 1);
  }
  mac.defineKey("LONG", "ch8*", forty);
  mac.defineKey("ZERO", "flag", {});
  Answer info = call(mac, request("LONG", kInfo));
  EXPECT_EQ(info.size(), 40U);
  // Info reports all 40 bytes, but the reply from offset 48 to the end of the 80-byte block holds
  // only 32 of them, and those must match the first 32 bytes defined.
  Answer read = call(mac, request("LONG", kRead, 40));
  ASSERT_EQ(read.result(), 0);
  EXPECT_TRUE(std::equal(read.reply.begin() + 48, read.reply.end(), forty.begin()));
  // A zero-size key reads as an empty vector, not as a failed read.
  EXPECT_EQ(readKey(mac, "ZERO"), std::vector<std::uint8_t>{});
}

TEST_F(SmcKeyStore, RequestsWhoseSizeDiffersFromTheKeysAreRefused) {
  manualHold(0);
  // Reads and writes must match the key's size exactly; shorter and longer requests are both
  // refused.
  EXPECT_NE(call(mac, request("F0Ac", kRead, 1)).result(), 0);
  EXPECT_FALSE(writeKey(mac, "F0Tg", {0, 0, 0x96}));
  EXPECT_FALSE(writeKey(mac, "F0Md", {0, 0, 0, 0}));
  // The refused 4-byte write to F0Md leaves the mode set by manualHold in place.
  EXPECT_EQ(mac.fans()[0].mode, 1);
  std::vector<std::uint8_t> big(40);
  mac.defineKey("LONG", "ch8*", big);
  // Even a 32-byte write, the most a block can carry, is refused for a 40-byte key.
  EXPECT_FALSE(writeKey(mac, "LONG", std::vector<std::uint8_t>(32, 7)));
}

TEST_F(SmcKeyStore, OnlyAWellFormedStructCallOnAnOpenClientIsServed) {
  Block block = request("FNum", kInfo);
  Block reply{};
  std::size_t size = reply.size();
  // Selector 2 with an 80-byte input and an 80-byte output is the only well-formed call. A wrong
  // selector, a 79-byte input and a 40-byte output are each rejected as bad arguments.
  EXPECT_EQ(mac.callStructMethod(3, block.data(), 80, reply.data(), &size), kIOReturnBadArgument);
  EXPECT_EQ(mac.callStructMethod(2, block.data(), 79, reply.data(), &size), kIOReturnBadArgument);
  size = 40;
  EXPECT_EQ(mac.callStructMethod(2, block.data(), 80, reply.data(), &size), kIOReturnBadArgument);
  mac.closeUserClient();
  size = reply.size();
  // Once the client is closed, even a well-formed call fails with kIOReturnNotOpen, and none of
  // these calls counted as an exchange.
  EXPECT_EQ(mac.callStructMethod(2, block.data(), 80, reply.data(), &size), kIOReturnNotOpen);
  EXPECT_EQ(mac.exchangeCount(), 0U);
}

class UnlockDelay : public SmcKeyStore {
 protected:
  UnlockDelay() : SmcKeyStore(nimsim::Options{.unlockDelay = 500ms}) {}
};

TEST_F(UnlockDelay, AModeTakesOnlyOnceFtstHasBeenSetForTheDelay) {
  // A mode write made before Ftst is set is acknowledged but has no effect.
  EXPECT_TRUE(writeKey(mac, "F0Md", {1}));  // acknowledged, but Ftst is not set
  EXPECT_EQ(readKey(mac, "F0Md"), std::vector<std::uint8_t>{0});
  ASSERT_TRUE(writeKey(mac, "Ftst", {1}));
  mac.advance(499ms);
  EXPECT_TRUE(writeKey(mac, "F0Md", {1}));
  EXPECT_EQ(readKey(mac, "F0Md"), std::vector<std::uint8_t>{0});
  // At 499 ms the mode still does not take; at exactly 500 ms it does, so the delay is inclusive
  // of its end.
  mac.advance(1ms);
  EXPECT_TRUE(writeKey(mac, "F0Md", {1}));
  EXPECT_EQ(readKey(mac, "F0Md"), std::vector<std::uint8_t>{1});
  EXPECT_EQ(mac.ftst(), 1);
  // Only the fan that was written changes mode.
  EXPECT_EQ(mac.fans()[1].mode, 0);
}

TEST_F(UnlockDelay, SettingFtstAgainDoesNotRestartTheDelay) {
  ASSERT_TRUE(writeKey(mac, "Ftst", {1}));
  mac.advance(400ms);
  ASSERT_TRUE(writeKey(mac, "Ftst", {1}));
  // The second Ftst write at 400 ms does not restart the wait, so 500 ms after the first write is
  // enough.
  mac.advance(100ms);
  EXPECT_TRUE(writeKey(mac, "F0Md", {1}));
  EXPECT_EQ(mac.fans()[0].mode, 1);
}

TEST_F(SmcKeyStore, AHeldFanFollowsItsTargetWithLag) {
  manualHold(0);
  ASSERT_TRUE(writeKey(mac, "F0Tg", floatBytes(5000)));
  EXPECT_EQ(readFloat(mac, "F0Tg"), 5000.0F);
  const double start = mac.fans()[0].actual;
  // The fan starts well below its target and moves part of the way in one second, between 500 RPM
  // above its start and 4,900 RPM.
  EXPECT_LT(start, 2000);
  mac.advance(1s);
  const double partway = mac.fans()[0].actual;
  EXPECT_GT(partway, start + 500);
  EXPECT_LT(partway, 4900);
  mac.advance(30s);
  // After 31 s in all, the measured speed is within 1 RPM of the target, as read both from the
  // model and from F0Ac.
  EXPECT_NEAR(mac.fans()[0].actual, 5000, 1);
  EXPECT_NEAR(*readFloat(mac, "F0Ac"), 5000, 1);
}

TEST_F(SmcKeyStore, TheSystemOverridesTargetsOfFansInAutomaticMode) {
  mac.setTemperature(40);
  EXPECT_TRUE(writeKey(mac, "F1Tg", floatBytes(4000)));
  // In automatic mode the target write is acknowledged, but at 40 degrees the system keeps the
  // target at 1200.
  EXPECT_EQ(readFloat(mac, "F1Tg"), 1200.0F);
  mac.setTemperature(95);
  mac.advance(1s);
  // At 95 degrees the system raises the target to 6000 within a second.
  EXPECT_EQ(readFloat(mac, "F1Tg"), 6000.0F);
  manualHold(1);
  ASSERT_TRUE(writeKey(mac, "F1Tg", floatBytes(2500)));
  mac.advance(1s);
  // A held fan keeps its written target of 2500 regardless of the temperature.
  EXPECT_EQ(readFloat(mac, "F1Tg"), 2500.0F);
  ASSERT_TRUE(writeKey(mac, "F1Md", {0}));
  mac.advance(1s);
  // Returning the fan to mode 0 hands it back to the system, which sets 6000 again because the
  // chip is still at 95 degrees.
  EXPECT_EQ(readFloat(mac, "F1Tg"), 6000.0F);
}

TEST_F(SmcKeyStore, LogsEveryWriteCommandInOrderAndCountsExchanges) {
  writeKey(mac, "Ftst", {1});
  writeKey(mac, "F0Md", {1});
  writeKey(mac, "F0Ac", floatBytes(1));  // a measured speed cannot be written
  writeKey(mac, "Ftst", {0});
  const std::vector<nimsim::KeyWrite> expected = {
      {"Ftst", {1}, true}, {"F0Md", {1}, true}, {"F0Ac", floatBytes(1), false}, {"Ftst", {0}, true}};
  EXPECT_EQ(mac.writeLog(), expected);
  EXPECT_EQ(mac.exchangeCount(), 4U);
  mac.clearWriteLog();
  EXPECT_TRUE(mac.writeLog().empty());
}

TEST(SimulatedMacWithoutFans, HasNoFanKeys) {
  nimsim::SimulatedMac mac(nimsim::Options{.fanCount = 0});
  ASSERT_EQ(mac.openUserClient("AppleSMC", 0), kIOReturnSuccess);
  // With no fans, FNum reads 0 and the per-fan keys do not exist.
  EXPECT_EQ(readKey(mac, "FNum"), std::vector<std::uint8_t>{0});
  EXPECT_EQ(readKey(mac, "F0Ac"), std::nullopt);
  EXPECT_TRUE(mac.fans().empty());
}

}  // namespace

namespace {

TEST(SimulatedMacLimits, ASpeedBeyondSinglePrecisionReadsAsInfinity) {
  nimsim::SimulatedMac mac(nimsim::Options{.fanMinRPM = 1200, .fanMaxRPM = 1e300});
  ASSERT_EQ(mac.openUserClient("AppleSMC", 0), kIOReturnSuccess);
  // A maximum of 1e300 RPM does not fit in a float, so F0Mx reads as infinity while F0Mn reads
  // normally.
  EXPECT_EQ(readFloat(mac, "F0Mx"), std::numeric_limits<float>::infinity());
  EXPECT_EQ(readFloat(mac, "F0Mn"), 1200.0F);
}

}  // namespace
