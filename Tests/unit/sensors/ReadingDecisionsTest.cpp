// The decisions behind the sensor readings, driven directly with the values the platform would hand out.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "Shared/Sensors/Sensors.hpp"

namespace nimbrel::Sensors {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A reading that carries the die-sensor prefix, so only the temperature varies between cases.
TemperatureReading chip(double celsius) {
  return {"PMU tdie3", celsius};
}

TEST(HottestChipReading, KeepsTheMaximumOfPlausibleChipReadings) {
  struct Case {
    std::string name;
    std::vector<TemperatureReading> readings;
    std::optional<double> expected;
  };
  const std::vector<Case> cases = {
      {"no service", {}, std::nullopt},
      {"two chips", {chip(45.5), chip(61.25)}, 61.25},
      {"order does not matter", {chip(61.25), chip(45.5)}, 61.25},
      {"200 is dropped", {chip(200), chip(50)}, 50},
      {"NaN is dropped", {chip(kNaN), chip(40)}, 40},
      {"NaN first does not poison the maximum", {chip(kNaN), chip(40), chip(kNaN)}, 40},
      {"just above 0 counts", {chip(0.001)}, 0.001},
      {"just below 130 counts", {chip(129.999)}, 129.999},
      {"0, negative, 130 and NaN only", {chip(0), chip(-5), chip(130), chip(kNaN)}, std::nullopt},
      {"infinity is dropped", {chip(std::numeric_limits<double>::infinity()), chip(70)}, 70},
      {"exact prefix alone is a chip", {{"PMU tdie", 52.0}}, 52},
      {"prefix in another case", {{"PMU TDIE1", 90.0}, {"pmu tdie2", 91.0}, chip(30)}, 30},
      {"prefix later in the name", {{"Die PMU tdie1", 90.0}, chip(30)}, 30},
      {"other sensors are ignored however hot", {{"NAND CH0 temp", 99.0}, {"PMU tcal", 98.0}}, std::nullopt},
      {"no product name", {{std::nullopt, 80.0}, chip(35)}, 35},
      {"a chip without an event is skipped and the search goes on", {{"PMU tdie1", std::nullopt}, chip(44)}, 44},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hottestChipReading(c.readings), c.expected) << c.name;
  }
}

// The type must equal AC Power exactly: another case or a trailing space is not AC, nor is an
// empty or missing type.
TEST(ACPowerType, OnlyTheExactTypeTextCounts) {
  struct Case {
    std::optional<std::string> type;
    bool onAC;
  };
  const std::vector<Case> cases = {
      {"AC Power", true},       {"ac power", false},  {"AC POWER", false}, {"AC Power ", false},
      {"Battery Power", false}, {"UPS Power", false}, {"", false},         {std::nullopt, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isACPowerType(c.type), c.onAC) << c.type.value_or("<none>");
  }
}

// A number is divided by 1e9, so 90e9 gives 90. The first 8 bytes are read as an unsigned
// little-endian count and scaled the same way. 0x01 in the last byte is 2^56, giving
// 72057594.037927936, and all 0xFF is 2^64 - 1 rather than -1. Fewer than 8 bytes, or anything
// else, gives 0.
TEST(IdleSecondsFrom, DecodesNumbersAndLittleEndianBytes) {
  using Bytes = std::vector<std::uint8_t>;
  const Bytes twoSeconds{0x00, 0x94, 0x35, 0x77, 0x00, 0x00, 0x00, 0x00};
  Bytes twoSecondsAndMore = twoSeconds;
  twoSecondsAndMore.insert(twoSecondsAndMore.end(), {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
  struct Case {
    std::string name;
    IdleTime value;
    double seconds;
  };
  const std::vector<Case> cases = {
      {"number 90e9", 90'000'000'000.0, 90},
      {"number 1.5e9", 1'500'000'000.0, 1.5},
      {"number 0", 0.0, 0},
      {"8 bytes", twoSeconds, 2},
      {"16 bytes: the rest is ignored", twoSecondsAndMore, 2},
      {"the top byte is the most significant", Bytes{0, 0, 0, 0, 0, 0, 0, 0x01}, 72057594.037927936},
      {"all bits set stays unsigned", Bytes(8, 0xFF), 18446744073.709551615},
      {"7 bytes", Bytes{0x00, 0x94, 0x35, 0x77, 0x00, 0x00, 0x00}, 0},
      {"no bytes", Bytes{}, 0},
      {"no value or another type", std::monostate{}, 0},
  };
  for (const auto& c : cases) {
    // EXPECT_DOUBLE_EQ tolerates the last-place rounding that dividing by 1e9 can leave.
    EXPECT_DOUBLE_EQ(idleSecondsFrom(c.value), c.seconds) << c.name;
  }
}

}  // namespace
}  // namespace nimbrel::Sensors
