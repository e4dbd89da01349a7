// The configuration document: the lenient reader, member by member, and the writer.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "Shared/Model/FanConfig.hpp"

namespace nimbrel {
namespace {

// Builds a default configuration with only the two speeds replaced, for cases whose other members
// must keep their defaults.
FanConfig withMinMax(double minRPM, double maxRPM) {
  FanConfig config;
  config.minRPM = minRPM;
  config.maxRPM = maxRPM;
  return config;
}

struct ReadCase {
  std::string name;
  std::string text;
  FanConfig expected;
};

TEST(FanConfigDecode, ReadsEachMemberOnItsOwnAndFallsBackPerMember) {
  const FanConfig defaults;
  // Aggregate order is mode, minRPM, maxRPM, startTemp, fullTemp, requireCharging, requireActive,
  // idleMinutes, which matches the keys of the "every member" text below.
  FanConfig everything{FanMode::off, 1200, 5400.5, 40, 70, false, false, 12};
  // A rejected mode falls back to the default on its own. maxRPM and requireActive from the same
  // document are still read.
  FanConfig badModeOthersRead = defaults;
  badModeOthersRead.maxRPM = 6000;
  badModeOthersRead.requireActive = false;
  FanConfig idleTen = defaults;
  idleTen.idleMinutes = 10;
  FanConfig maxMode = defaults;
  maxMode.mode = FanMode::max;
  FanConfig hugeInteger = defaults;
  // The text carries the largest unsigned 64-bit integer. No double holds it exactly, and the
  // expected value is the same literal rounded to the nearest double.
  hugeInteger.maxRPM = 18446744073709551615.0;
  FanConfig lastDuplicate = defaults;
  // The first startTemp is a string and would be ignored anyway, so the later 60 is what remains.
  lastDuplicate.startTemp = 60;

  // A member is read only when its JSON type fits: a string with an exact mode name, a number, or
  // a boolean. Otherwise that member keeps its default and reading goes on. No range is applied
  // here, as the -5 and 1e300 case shows. Keys are matched case-sensitively, and unknown keys are
  // skipped whatever their content.
  const std::vector<ReadCase> cases{
      {"empty object", "{}", defaults},
      {"every member", R"({"mode":"off","minRPM":1200,"maxRPM":5400.5,"startTemp":40,"fullTemp":70,
          "requireCharging":false,"requireActive":false,"idleMinutes":12})",
       everything},
      {"unknown mode text", R"({"mode":"turbo","maxRPM":6000,"requireActive":false})", badModeOthersRead},
      {"mode with a capital", R"({"mode":"Smart","maxRPM":6000,"requireActive":false})", badModeOthersRead},
      {"mode as a number", R"({"mode":1,"maxRPM":6000,"requireActive":false})", badModeOthersRead},
      {"mode max", R"({"mode":"max"})", maxMode},
      {"number as a string", R"({"minRPM":"fast","maxRPM":5000})", withMinMax(3500, 5000)},
      {"null and number for booleans", R"({"requireCharging":null,"requireActive":0})", defaults},
      {"boolean for a number", R"({"minRPM":true,"maxRPM":false})", defaults},
      {"object and array for numbers", R"({"minRPM":{},"maxRPM":[1]})", defaults},
      {"integer idle minutes", R"({"idleMinutes":10})", idleTen},
      {"integer beyond 64 bits of sign", R"({"maxRPM":18446744073709551615})", hugeInteger},
      {"no range while reading", R"({"minRPM":-5,"maxRPM":1e300})", withMinMax(-5, 1e300)},
      {"unknown keys and other case", R"({"MinRPM":1,"extra":{"deep":[1,2]},"idleminutes":3})", defaults},
      {"later duplicate wins", R"({"startTemp":"x","startTemp":60})", lastDuplicate},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FanConfig::decode(c.text), c.expected);
  }
}

// Decoding fails for text that does not parse, is cut off, or whose top value is not an object. A
// member of the wrong kind never fails it.
TEST(FanConfigDecode, FailsOnlyWhenTheTopIsNotAnObject) {
  // A number beyond the range of a double cannot be represented, so its document is not read at all.
  for (const std::string text :
       {"[]", "[{}]", "\"smart\"", "42", "null", "true", "", "not json", "{\"mode\":", "{\"minRPM\":1e400}"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(FanConfig::decode(text), std::nullopt);
  }
  // fromJson applies the same rule to an already parsed value: an empty array and a null Json both
  // yield nullopt.
  EXPECT_EQ(FanConfig::fromJson(Json::array()), std::nullopt);
  EXPECT_EQ(FanConfig::fromJson(Json()), std::nullopt);
}

// The defaults are smart, 3500, 6500, 55, 80, true, true and 5. The writer emits all eight keys,
// with the mode as text, the conditions as booleans and the five numbers as doubles.
TEST(FanConfigJson, WritesExactlyTheEightMembersWithTheirJsonTypes) {
  const Json json = FanConfig{}.toJson();
  ASSERT_TRUE(json.is_object());
  EXPECT_EQ(json.size(), 8U);
  EXPECT_EQ(json.at("mode"), "smart");
  EXPECT_EQ(json.at("requireCharging"), true);
  EXPECT_EQ(json.at("requireActive"), true);
  for (const char* key : {"minRPM", "maxRPM", "startTemp", "fullTemp", "idleMinutes"}) {
    SCOPED_TRACE(key);
    ASSERT_TRUE(json.contains(key));
    EXPECT_TRUE(json.at(key).is_number());
  }
  EXPECT_EQ(json.at("minRPM"), 3500.0);
  EXPECT_EQ(json.at("maxRPM"), 6500.0);
  EXPECT_EQ(json.at("startTemp"), 55.0);
  EXPECT_EQ(json.at("fullTemp"), 80.0);
  EXPECT_EQ(json.at("idleMinutes"), 5.0);
}

// Each configuration goes through both writers and back through decode. The third one holds -0.0,
// 1e300 and the smallest subnormal, 5e-324, so the written text must keep extreme doubles intact.
TEST(FanConfigJson, WrittenTextReadsBackEqualInBothLayouts) {
  const std::vector<FanConfig> configs{
      FanConfig{},
      FanConfig{FanMode::max, 1234.5, 6789.25, 30.125, 99.9, false, true, 0.5},
      FanConfig{FanMode::off, -0.0, 1e300, -40, 5e-324, true, false, 60},
  };
  for (const auto& config : configs) {
    SCOPED_TRACE(toText(config.mode));
    const auto compact = writeJsonCompact(config.toJson());
    const auto file = writeJsonFileLayout(config.toJson());
    ASSERT_TRUE(compact.has_value());
    ASSERT_TRUE(file.has_value());
    EXPECT_EQ(FanConfig::decode(*compact), config);
    EXPECT_EQ(FanConfig::decode(*file), config);
  }
}

// The file layout sorts keys by byte, so "fullTemp" comes before "idleMinutes" and "requireActive"
// before "requireCharging". It indents by two spaces, puts a space after each colon, and writes
// whole numbers with ".0".
TEST(FanConfigJson, FileLayoutListsTheKeysInAscendingOrderOnePerLine) {
  EXPECT_EQ(writeJsonFileLayout(FanConfig{}.toJson()),
            "{\n"
            "  \"fullTemp\": 80.0,\n"
            "  \"idleMinutes\": 5.0,\n"
            "  \"maxRPM\": 6500.0,\n"
            "  \"minRPM\": 3500.0,\n"
            "  \"mode\": \"smart\",\n"
            "  \"requireActive\": true,\n"
            "  \"requireCharging\": true,\n"
            "  \"startTemp\": 55.0\n"
            "}");
}

// toJson still returns a value here. Only the two writers refuse, returning nullopt when any
// numeric member is NaN or either infinity.
TEST(FanConfigJson, ANonFiniteFieldMakesTheDocumentUnwritable) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  constexpr double kInf = std::numeric_limits<double>::infinity();
  // Pointers to members let one loop spoil each numeric field in turn on an otherwise default
  // configuration. That gives five fields times three bad values, fifteen cases.
  const std::vector<double FanConfig::*> fields{&FanConfig::minRPM, &FanConfig::maxRPM, &FanConfig::startTemp,
                                                &FanConfig::fullTemp, &FanConfig::idleMinutes};
  for (const auto field : fields) {
    for (const double bad : {kNaN, kInf, -kInf}) {
      FanConfig config;
      config.*field = bad;
      EXPECT_EQ(writeJsonCompact(config.toJson()), std::nullopt);
      EXPECT_EQ(writeJsonFileLayout(config.toJson()), std::nullopt);
    }
  }
}

}  // namespace
}  // namespace nimbrel
