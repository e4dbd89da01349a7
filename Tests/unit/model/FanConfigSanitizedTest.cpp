// Sanitising a configuration against the fans' limits: each rule, the odd limits, values that are not
// numbers, and the promises callers rely on, checked over many generated inputs.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <ostream>
#include <random>
#include <vector>

#include "Shared/Model/FanConfig.hpp"

namespace nimbrel {

// Gives gtest a readable form of a FanConfig for failure messages, including the SCOPED_TRACE of
// the generated test. It is defined outside the anonymous namespace.
void PrintTo(const FanConfig& c, std::ostream* out) {
  *out << "{" << toText(c.mode) << " minRPM=" << c.minRPM << " maxRPM=" << c.maxRPM << " startTemp=" << c.startTemp
       << " fullTemp=" << c.fullTemp << " charging=" << c.requireCharging << " active=" << c.requireActive
       << " idle=" << c.idleMinutes << "}";
}

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

struct Speeds {
  double minRPM;
  double maxRPM;
};

// hardwareMin and hardwareMax are the fans' limits passed to sanitized. given goes in and expected
// must come out.
struct SpeedCase {
  std::string name;
  double hardwareMin;
  double hardwareMax;
  Speeds given;
  Speeds expected;
};

// The cases follow one rule. The lower limit lo is hardwareMin when above 0, else 1000. The upper
// limit hi is hardwareMax when above lo, else 8000. minRPM is held in [lo, hi], or set to hi when
// lo exceeds hi, and maxRPM is held in [minRPM, hi]. For limits 9000 and 5000, lo is 9000 and hi
// is 8000, so both speeds become 8000. A NaN or infinite speed takes lo or hi unclamped, which is
// why the last case keeps 9000 above 8000.
TEST(FanConfigSanitized, ForcesSpeedsBetweenTheLimits) {
  const std::vector<SpeedCase> cases{
      {"no fans: fallback limits", 0, 0, {500, 9000}, {1000, 8000}},
      {"fan limits", 1200, 6000, {500, 9000}, {1200, 6000}},
      {"speeds inside the limits stay", 1200, 6000, {2000, 5000}, {2000, 5000}},
      {"max below min is raised to min", 1000, 6000, {5000, 4000}, {5000, 5000}},
      {"min above the upper limit", 1000, 6000, {7000, 7500}, {6000, 6000}},
      {"upper limit below lower: 8000", 2000, 1500, {500, 9000}, {2000, 8000}},
      {"equal limits: upper 8000", 2000, 2000, {500, 9000}, {2000, 8000}},
      {"lower limit above 8000", 9000, 5000, {3500, 6500}, {8000, 8000}},
      {"negative lower limit: 1000", -50, 6000, {500, 9000}, {1000, 6000}},
      {"NaN lower limit: 1000", kNaN, 6000, {500, 9000}, {1000, 6000}},
      {"NaN upper limit: 8000", 1200, kNaN, {500, 9000}, {1200, 8000}},
      {"infinite upper limit bounds nothing", 1200, kInf, {500, 9000}, {1200, 9000}},
      {"infinite lower limit: upper 8000 wins", kInf, 6000, {500, 9000}, {8000, 8000}},
      {"NaN min takes the lower limit", 1200, 6000, {kNaN, 5000}, {1200, 5000}},
      {"infinite min takes the lower limit", 1200, 6000, {kInf, 5000}, {1200, 5000}},
      {"NaN max takes the upper limit", 1200, 6000, {2000, kNaN}, {2000, 6000}},
      {"negative infinite max takes the upper limit", 1200, 6000, {2000, -kInf}, {2000, 6000}},
      {"NaN fields with crossed limits take them as they are", 9000, 5000, {kNaN, kNaN}, {9000, 8000}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FanConfig config;
    config.minRPM = c.given.minRPM;
    config.maxRPM = c.given.maxRPM;
    const FanConfig result = config.sanitized(c.hardwareMin, c.hardwareMax);
    EXPECT_EQ(result.minRPM, c.expected.minRPM);
    EXPECT_EQ(result.maxRPM, c.expected.maxRPM);
  }
}

struct TempCase {
  std::string name;
  double startTemp;
  double fullTemp;
  double expectedStart;
  double expectedFull;
};

// startTemp is clamped to [30, 90] and fullTemp to [startTemp + 5, 100]. For example, start 95
// becomes 90, so full 92 is raised to 95. A non-finite start becomes 55. A non-finite full becomes
// 80 without that clamp, so start 90 with a NaN full leaves full at 80, below start.
TEST(FanConfigSanitized, KeepsTheCurveWithinRangeAndAtLeastFiveDegreesWide) {
  const std::vector<TempCase> cases{
      {"inside stays", 50, 75, 50, 75},
      {"start below 30", 20, 80, 30, 80},
      {"start above 90 then full follows", 95, 92, 90, 95},
      {"full above 100", 55, 120, 55, 100},
      {"full too close to start", 55, 50, 55, 60},
      {"NaN start", kNaN, 80, 55, 80},
      {"infinite start", kInf, 80, 55, 80},
      {"NaN full", 55, kNaN, 55, 80},
      {"NaN full takes 80 even below a high start", 90, kNaN, 90, 80},
      {"infinite full with a high start takes 80", 88, -kInf, 88, 80},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FanConfig config;
    config.startTemp = c.startTemp;
    config.fullTemp = c.fullTemp;
    // The limits stay fixed at 1200 and 6000 because only the curve is under test.
    const FanConfig result = config.sanitized(1200, 6000);
    EXPECT_EQ(result.startTemp, c.expectedStart);
    EXPECT_EQ(result.fullTemp, c.expectedFull);
  }
}

// Finite idle minutes are clamped to [1, 60], and fractions inside the range, such as 30.5, are
// kept. NaN and both infinities become 5 rather than a bound. The zero limits only trigger the
// speed fallbacks, which this test ignores.
TEST(FanConfigSanitized, KeepsIdleMinutesBetweenOneAndSixty) {
  const std::vector<std::pair<double, double>> cases{{0, 1},   {0.5, 1},  {-3, 1},   {1, 1},    {30.5, 30.5},
                                                     {60, 60}, {120, 60}, {kNaN, 5}, {kInf, 5}, {-kInf, 5}};
  for (const auto& [given, expected] : cases) {
    SCOPED_TRACE(given);
    FanConfig config;
    config.idleMinutes = given;
    EXPECT_EQ(config.sanitized(0, 0).idleMinutes, expected);
  }
}

// config is const, so sanitized must be a const member that returns a new record. Mode and both
// conditions must copy through even though every speed and temperature is out of range.
TEST(FanConfigSanitized, CopiesModeAndConditionsAndLeavesTheRecordUnchanged) {
  const FanConfig config{FanMode::off, 1, 2, 3, 4, false, false, 0};
  const FanConfig before = config;
  const FanConfig result = config.sanitized(1200, 6000);
  EXPECT_EQ(config, before);
  EXPECT_EQ(result.mode, FanMode::off);
  EXPECT_FALSE(result.requireCharging);
  EXPECT_FALSE(result.requireActive);
}

// A seeded mix of ordinary values, extremes, NaN and infinities, for fields and limits alike.
class ValueSource {
 public:
  // A fixed seed makes mt19937_64 produce the same sequence on every run, so a failing input
  // repeats.
  explicit ValueSource(unsigned seed) : engine_(seed) {}

  double next() {
    // Besides the zeros, NaN, the infinities and the extremes of double, this list holds the
    // sanitiser's bounds. These are 1000 and 8000 for speeds, 30, 90, 100 and 95 (90 plus the
    // five-degree gap) for the curve, and 1 and 60 for idle minutes, so inputs often land exactly
    // on an edge.
    static const std::vector<double> kSpecial{0.0,
                                              -0.0,
                                              kNaN,
                                              kInf,
                                              -kInf,
                                              std::numeric_limits<double>::max(),
                                              std::numeric_limits<double>::lowest(),
                                              std::numeric_limits<double>::denorm_min(),
                                              1000,
                                              8000,
                                              30,
                                              90,
                                              95,
                                              100,
                                              1,
                                              60};
    // Each call takes one of four branches with equal odds: a special value, a temperature-sized
    // range, a speed-sized range, or a random magnitude.
    switch (std::uniform_int_distribution<int>(0, 3)(engine_)) {
      case 0:
        return kSpecial[std::uniform_int_distribution<std::size_t>(0, kSpecial.size() - 1)(engine_)];
      case 1:
        return std::uniform_real_distribution<double>(-200, 200)(engine_);
      case 2:
        return std::uniform_real_distribution<double>(-1000, 12000)(engine_);
      default:
        // ldexp scales a value in [-1, 1) by two to an exponent from -1074 to 1023. This covers
        // subnormals up to nearly the largest double, and the result stays finite because the
        // factor is at most 1 in magnitude.
        return std::ldexp(std::uniform_real_distribution<double>(-1, 1)(engine_),
                          std::uniform_int_distribution<int>(-1074, 1023)(engine_));
    }
  }
  // Finite values only: what the range and stability promises speak of.
  double nextFinite() {
    // Redraws until the value is finite. Only the special list can produce NaN or an infinity.
    for (;;) {
      const double value = next();
      if (std::isfinite(value)) {
        return value;
      }
    }
  }
  bool flag() { return std::uniform_int_distribution<int>(0, 1)(engine_) == 1; }

 private:
  std::mt19937_64 engine_;
};

// Fifty thousand random finite inputs check the promises callers rely on. Speeds lie inside the
// derived limits and in order, the curve and idle minutes are in range, mode and conditions are
// unchanged, the result can be written as JSON, and a second sanitising changes nothing.
TEST(FanConfigSanitized, ResultIsFiniteInRangeAndStableOverGeneratedInputs) {
  ValueSource source(20261215);
  for (int i = 0; i < 50000; ++i) {
    const double hardwareMin = source.nextFinite();
    const double hardwareMax = source.nextFinite();
    // The mode cycles through kAllFanModes by loop index, so each mode gets the same share of
    // inputs.
    const FanConfig config{kAllFanModes[static_cast<std::size_t>(i) % kAllFanModes.size()],
                           source.nextFinite(),
                           source.nextFinite(),
                           source.nextFinite(),
                           source.nextFinite(),
                           source.flag(),
                           source.flag(),
                           source.nextFinite()};
    const FanConfig result = config.sanitized(hardwareMin, hardwareMax);
    SCOPED_TRACE(::testing::PrintToString(config) + " limits " + std::to_string(hardwareMin) + " " +
                 std::to_string(hardwareMax));

    // lo and hi repeat the limit rule from the speed cases. When lo exceeds hi, the minimum is
    // pulled down to hi, so only equality with hi is required.
    const double lo = hardwareMin > 0 ? hardwareMin : 1000;
    const double hi = hardwareMax > lo ? hardwareMax : 8000;
    if (lo <= hi) {
      ASSERT_LE(lo, result.minRPM);
    } else {
      ASSERT_EQ(result.minRPM, hi);
    }
    ASSERT_LE(result.minRPM, result.maxRPM);
    ASSERT_LE(result.maxRPM, hi);
    ASSERT_LE(30, result.startTemp);
    ASSERT_LE(result.startTemp, 90);
    ASSERT_LE(result.startTemp + 5, result.fullTemp);
    ASSERT_LE(result.fullTemp, 100);
    ASSERT_LE(1, result.idleMinutes);
    ASSERT_LE(result.idleMinutes, 60);
    ASSERT_EQ(result.mode, config.mode);
    ASSERT_EQ(result.requireCharging, config.requireCharging);
    ASSERT_EQ(result.requireActive, config.requireActive);
    ASSERT_TRUE(writeJsonCompact(result.toJson()).has_value());
    // Feeding the result back in with the same limits must return it unchanged.
    ASSERT_EQ(result.sanitized(hardwareMin, hardwareMax), result);
  }
}

}  // namespace
}  // namespace nimbrel
