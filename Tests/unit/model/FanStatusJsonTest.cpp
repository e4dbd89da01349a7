// The status document with its fans: complete writing, strict reading, and refusal of numbers that
// JSON cannot carry.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "Shared/Model/FanStatus.hpp"
#include "Shared/SMC/Fan.hpp"

namespace nimbrel {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Aggregate order is helperVersion, state, config, targetRPM, chipTemp, onAC, idleSeconds, fans.
// Every number is whole or ends in .5, .25 or .75, all exact in a double, so round-trip
// comparisons need no tolerance.
FanStatus sampleStatus() {
  return FanStatus{"1.4.2",
                   FanState::boosting,
                   FanConfig{FanMode::smart, 2000, 5800.5, 50, 85, false, true, 7},
                   4123.75,
                   71.5,
                   true,
                   12.25,
                   {Fan{4100, 4123.75, 1200, 6000, true}, Fan{3990.5, 4123.75, 1300, 5900, true}}};
}

// Each call gives a fresh document, so every case below spoils its own copy.
Json sampleJson() {
  return sampleStatus().toJson();
}

// Fan members in aggregate order are actual, target, min, max, manual. The written object has
// exactly these keys, with numbers as doubles, and a default Fan reads back equal as well.
TEST(FanJson, WritesExactlyFiveMembersAndReadsBackEqual) {
  const Fan fan{1234.5, 2000, 1200, 6000, true};
  const Json json = fan.toJson();
  EXPECT_EQ(json, (Json{{"actual", 1234.5}, {"target", 2000.0}, {"min", 1200.0}, {"max", 6000.0}, {"manual", true}}));
  EXPECT_EQ(Fan::fromJson(json), fan);
  EXPECT_EQ(Fan::fromJson(Fan{}.toJson()), Fan{});
}

// For each of the five keys, both removing it and giving it a wrong kind must fail reading. The
// wrong kinds are null, a numeric string, a boolean, an array, and an integer for the flag.
// Unknown keys such as "label" are ignored instead.
TEST(FanJson, ReadingNeedsAllFiveMembersOfTheRightKind) {
  const std::vector<std::pair<std::string, Json>> changes{
      {"actual", nullptr}, {"target", "2000"}, {"min", true}, {"max", Json::array({6000})}, {"manual", 1},
  };
  for (const auto& [key, bad] : changes) {
    SCOPED_TRACE(key);
    Json missing = Fan{}.toJson();
    missing.erase(key);
    EXPECT_EQ(Fan::fromJson(missing), std::nullopt);
    Json wrong = Fan{}.toJson();
    wrong[key] = bad;
    EXPECT_EQ(Fan::fromJson(wrong), std::nullopt);
  }
  EXPECT_EQ(Fan::fromJson(Json::array()), std::nullopt);
  Json extra = Fan{}.toJson();
  extra["label"] = "left";
  EXPECT_EQ(Fan::fromJson(extra), Fan{});
}

// A default status encodes compactly, with no spaces or line breaks. It still carries all eight
// keys: an empty version, state off, the default config, zeros, false, and an empty fans array.
TEST(FanStatusJson, WritesEveryMemberAlsoWithoutFans) {
  FanStatus status;
  const auto text = status.encode();
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(text->find_first_of(" \n"), std::string::npos);
  const auto json = parseJson(*text);
  ASSERT_TRUE(json.has_value());
  EXPECT_EQ(json->size(), 8U);
  EXPECT_EQ(json->at("helperVersion"), "");
  EXPECT_EQ(json->at("state"), "off");
  EXPECT_EQ(json->at("config"), FanConfig{}.toJson());
  EXPECT_EQ(json->at("targetRPM"), 0.0);
  EXPECT_EQ(json->at("chipTemp"), 0.0);
  EXPECT_EQ(json->at("onAC"), false);
  EXPECT_EQ(json->at("idleSeconds"), 0.0);
  EXPECT_EQ(json->at("fans"), Json::array());
}

// Each state is written and read back, so every state name goes both ways through the whole
// document.
TEST(FanStatusJson, WrittenDocumentReadsBackEqualForEveryState) {
  for (const FanState state : kAllFanStates) {
    SCOPED_TRACE(toText(state));
    FanStatus status = sampleStatus();
    status.state = state;
    const auto text = status.encode();
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(FanStatus::decode(*text), status);
  }
}

// Reading a status is strict, unlike reading its config. Each wrong kind listed, including an
// infinite chipTemp and a null inside fans, rejects the whole document.
TEST(FanStatusJson, ReadingFailsOnAnyMissingNullOrWrongMember) {
  const std::vector<std::pair<std::string, Json>> wrongKinds{
      {"helperVersion", 1},
      {"state", "Boosting"},
      {"state", 0},
      {"config", nullptr},
      {"config", Json::array()},
      {"targetRPM", "0"},
      {"chipTemp", true},
      {"onAC", 1},
      {"idleSeconds", false},
      {"fans", Json::object()},
      {"fans", Json::array({Json{{"actual", 1}}})},
      {"chipTemp", kInf},
      {"fans", Json::array({Fan{}.toJson(), nullptr})},
  };
  for (const auto& [key, bad] : wrongKinds) {
    SCOPED_TRACE(key + " = " + bad.dump());
    Json json = sampleJson();
    json[key] = bad;
    EXPECT_EQ(FanStatus::fromJson(json), std::nullopt);
  }
  const Json complete = sampleJson();
  // Looping over the keys of the written document removes and then nulls each of its members in
  // turn, and each change must make reading fail.
  for (const auto& item : complete.items()) {
    const std::string& key = item.key();
    SCOPED_TRACE(key);
    Json missing = sampleJson();
    missing.erase(key);
    EXPECT_EQ(FanStatus::fromJson(missing), std::nullopt);
    Json null = sampleJson();
    null[key] = nullptr;
    EXPECT_EQ(FanStatus::fromJson(null), std::nullopt);
  }
  // decode also fails on a non-object top value, on empty text and on cut-off text.
  for (const std::string text : {"[]", "null", "\"status\"", "", "{\"state\":"}) {
    EXPECT_EQ(FanStatus::decode(text), std::nullopt);
  }
}

// Inside a status, config follows FanConfig's lenient rules. An empty object gives defaults, and
// an unknown mode falls back to smart while minRPM 2500 is still read. Unknown top-level keys such
// as "comment" are ignored.
TEST(FanStatusJson, ReadsTheConfigLenientlyAndIgnoresUnknownKeys) {
  Json json = sampleJson();
  json["config"] = Json::object();
  json["state"] = "waitingForCharger";
  json["comment"] = "ignored";
  const auto status = FanStatus::fromJson(json);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->config, FanConfig{});
  EXPECT_EQ(status->state, FanState::waitingForCharger);
  EXPECT_EQ(status->fans, sampleStatus().fans);

  json["config"] = Json{{"mode", "turbo"}, {"minRPM", 2500}};
  const auto lenient = FanStatus::fromJson(json);
  ASSERT_TRUE(lenient.has_value());
  EXPECT_EQ(lenient->config.mode, FanMode::smart);
  EXPECT_EQ(lenient->config.minRPM, 2500);
}

// Each spoiler sets one number to NaN or an infinity, at the top level, inside config or inside
// one fan. Both the compact encode and the file writer must then return nullopt. The captureless
// lambdas convert to the plain function pointers the vector holds.
TEST(FanStatusJson, ANonFiniteNumberAnywhereMakesItUnwritable) {
  const std::vector<std::pair<std::string, void (*)(FanStatus&)>> spoilers{
      {"targetRPM", [](FanStatus& s) { s.targetRPM = kInf; }},
      {"chipTemp NaN", [](FanStatus& s) { s.chipTemp = kNaN; }},
      {"chipTemp infinite", [](FanStatus& s) { s.chipTemp = -kInf; }},
      {"idleSeconds", [](FanStatus& s) { s.idleSeconds = kNaN; }},
      {"config", [](FanStatus& s) { s.config.fullTemp = kNaN; }},
      {"second fan", [](FanStatus& s) { s.fans[1].actual = kNaN; }},
      {"fan max", [](FanStatus& s) { s.fans[0].max = kInf; }},
  };
  for (const auto& [name, spoil] : spoilers) {
    SCOPED_TRACE(name);
    FanStatus status = sampleStatus();
    spoil(status);
    EXPECT_EQ(status.encode(), std::nullopt);
    EXPECT_EQ(writeJsonFileLayout(status.toJson()), std::nullopt);
  }
}

// Text that is not UTF-8 in the version must stop encode, as a non-finite number does.
TEST(FanStatusJson, AVersionTextThatIsNotUtf8MakesItUnwritable) {
  FanStatus status = sampleStatus();
  status.helperVersion = "1.0\xC0";
  EXPECT_EQ(status.encode(), std::nullopt);
}

}  // namespace
}  // namespace nimbrel
