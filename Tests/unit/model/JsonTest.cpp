// The JSON boundary: what is accepted, what is refused, and that writing never yields partial or
// broken text.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "Shared/Model/Json.hpp"

namespace nimbrel {
namespace {

// Built-in code can hold NaN and infinity, which JSON text cannot spell, so the writer and
// finiteNumberMember tests build such values directly.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

struct ParseCase {
  std::string name;
  std::string text;
  Json::value_t expectedType;
};

// An unsigned whole number, a signed one and a fraction each report a different value_t, so the
// three number cases must stay apart.
TEST(ParseJson, ReadsEveryKindOfValueAndTellsThemApart) {
  const std::vector<ParseCase> cases{
      {"empty object", "{}", Json::value_t::object},
      {"empty array", "[]", Json::value_t::array},
      {"integer", "42", Json::value_t::number_unsigned},
      {"negative integer", "-42", Json::value_t::number_integer},
      {"fraction", "4.5", Json::value_t::number_float},
      {"string", "\"x\"", Json::value_t::string},
      {"boolean", "true", Json::value_t::boolean},
      {"null", "null", Json::value_t::null},
      {"white space around", " \n\t{ \"a\" : [ 1 , 2 ] }\r\n ", Json::value_t::object},
      {"UTF-8 in a string", "\"gr\xC3\xBC\xC3\x9F \xF0\x9F\x8C\x80\"", Json::value_t::string},
      {"paired surrogate escape", "\"\\ud83c\\udf00\"", Json::value_t::string},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto value = parseJson(c.text);
    // ASSERT_TRUE leaves the whole test on a refused parse, so value is never dereferenced empty.
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(value->type(), c.expectedType);
  }
}

TEST(ParseJson, RefusesWhatIsNotJson) {
  // Every text must give an empty optional, never a partial value. The NUL cases pass an explicit
  // length because a literal would end at the first NUL. 1e400 is refused rather than read as
  // infinity.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"empty text", ""},
      {"only white space", "  \n"},
      {"unclosed object", "{\"a\":1"},
      {"trailing text", "{}x"},
      {"two values", "{} {}"},
      {"trailing comma", "[1,]"},
      {"single quotes", "{'a':1}"},
      {"bare word", "nul"},
      {"comment", "/* c */ {}"},
      {"NaN literal", "NaN"},
      {"leading zero", "012"},
      {"raw control character in string", std::string("\"a\x01\"")},
      {"NUL byte after the value", std::string("{}\0", 3)},
      {"NUL byte before trailing text", std::string("{}\0{\"a\":1}", 10)},
      {"number too large for a double", "{\"a\":1e400}"},
      {"negative number too large for a double", "[-1e400]"},
      {"invalid UTF-8 byte in string", "\"\xFF\""},
      {"overlong UTF-8 in string", "\"\xC0\xAF\""},
      {"truncated UTF-8 in string", "\"\xE2\x82\""},
      {"encoded surrogate in string", "\"\xED\xA0\x80\""},
      {"unpaired surrogate escape", "\"\\ud800\""},
      {"non-ASCII byte outside a string", "{\"a\":1}\xC3\xA9"},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(parseJson(text).has_value());
  }
}

// For example, depth 2 gives [[]].
std::string nestedArrays(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

// Wraps a single 1 in depth objects keyed a: depth 2 gives {"a":{"a":1}}.
std::string nestedObjects(std::size_t depth) {
  std::string text;
  for (std::size_t i = 0; i < depth; ++i) {
    text += "{\"a\":";
  }
  text += "1";
  text += std::string(depth, '}');
  return text;
}

// Exactly kMaxJsonDepth levels of either container is accepted and one more is refused, so the
// bound is inclusive for arrays and objects alike.
TEST(ParseJson, BoundsNesting) {
  EXPECT_TRUE(parseJson(nestedArrays(kMaxJsonDepth)).has_value());
  EXPECT_TRUE(parseJson(nestedObjects(kMaxJsonDepth)).has_value());
  EXPECT_FALSE(parseJson(nestedArrays(kMaxJsonDepth + 1)).has_value());
  EXPECT_FALSE(parseJson(nestedObjects(kMaxJsonDepth + 1)).has_value());
  EXPECT_FALSE(parseJson(nestedArrays(100000)).has_value());
  EXPECT_FALSE(parseJson(nestedObjects(100000)).has_value());
  // Text that is both unclosed and far past the limit must still come back empty.
  EXPECT_FALSE(parseJson(std::string(100000, '[')).has_value());
  // A deep part inside an otherwise valid document refuses the whole document.
  EXPECT_FALSE(parseJson("{\"ok\":1,\"deep\":" + nestedArrays(100000) + "}").has_value());
}

TEST(ParseJson, LaterDuplicateKeyWins) {
  const auto value = parseJson(R"({"a":1,"b":true,"a":2})");
  ASSERT_TRUE(value.has_value());
  // The repeated key adds no member: two keys remain, and a keeps the later value 2.
  EXPECT_EQ(value->size(), 2U);
  EXPECT_EQ(finiteNumberMember(*value, "a"), 2.0);
}

struct NumberCase {
  std::string text;
  std::optional<double> expected;
};

// 18446744073709551615 converts to the same double as 2^64. 1e-400 underflows to zero and is
// accepted. -0 compares equal to 0.0. A string, array or object holding a number is still refused.
TEST(FiniteNumberMember, ReadsEveryNumberKindAsDoubleAndRefusesTheRest) {
  const std::vector<NumberCase> cases{
      {"10", 10.0},
      {"-10", -10.0},
      {"10.25", 10.25},
      {"1e2", 100.0},
      {"-0", 0.0},
      {"9223372036854775807", 9223372036854775807.0},
      {"18446744073709551615", 18446744073709551615.0},
      {"100000000000000000000000", 1e23},
      {"1e-400", 0.0},
      {"\"10\"", std::nullopt},
      {"true", std::nullopt},
      {"null", std::nullopt},
      {"[10]", std::nullopt},
      {"{\"n\":10}", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto object = parseJson("{\"n\":" + c.text + "}");
    ASSERT_TRUE(object.has_value());
    EXPECT_EQ(finiteNumberMember(*object, "n"), c.expected);
  }
}

TEST(FiniteNumberMember, RefusesANonFiniteNumberBuiltInCode) {
  EXPECT_EQ(finiteNumberMember(Json{{"n", kInf}}, "n"), std::nullopt);
  EXPECT_EQ(finiteNumberMember(Json{{"n", kNaN}}, "n"), std::nullopt);
}

// Lookups are exact and case-sensitive. A present null member is found by findMember but refused
// by the typed getters, and an array has no members at all.
TEST(MemberLookup, IsExactAndTellsMissingNullAndKindApart) {
  const auto object = parseJson(R"({"flag":true,"text":"t","nothing":null,"Flag":1})");
  ASSERT_TRUE(object.has_value());
  EXPECT_EQ(boolMember(*object, "flag"), true);
  EXPECT_EQ(boolMember(*object, "Flag"), std::nullopt);
  EXPECT_EQ(boolMember(*object, "FLAG"), std::nullopt);
  EXPECT_EQ(stringMember(*object, "text"), "t");
  EXPECT_EQ(stringMember(*object, "flag"), std::nullopt);
  ASSERT_NE(findMember(*object, "nothing"), nullptr);
  EXPECT_TRUE(findMember(*object, "nothing")->is_null());
  EXPECT_EQ(findMember(*object, "missing"), nullptr);
  EXPECT_EQ(boolMember(*object, "nothing"), std::nullopt);
  EXPECT_EQ(findMember(Json::array({1}), "0"), nullptr);
}

TEST(WriteJson, CompactLayoutHasNoWhiteSpaceAndEscapesStrings) {
  // Keys are given as b, a, s but must come out ascending. The string holds a quote, a backslash,
  // a line feed and raw UTF-8 bytes.
  const Json value{{"b", 1}, {"a", Json::array({1.5, true, nullptr})}, {"s", "q\"\\\n\xC3\xA9"}};
  // Quote, backslash and line feed are escaped, non-ASCII bytes are written as they are, and no
  // space appears between tokens.
  EXPECT_EQ(writeJsonCompact(value), std::string(R"({"a":[1.5,true,null],"b":1,"s":"q\"\\\n)") + "\xC3\xA9\"}");
}

TEST(WriteJson, FileLayoutPutsOneMemberPerLineWithKeysAscendingAtEveryLevel) {
  // Keys are out of order at two levels, including inside an object held in an array. Each level
  // indents two spaces, and no line feed follows the closing brace.
  const Json value{{"zeta", Json{{"y", 1}, {"x", 2}}}, {"alpha", Json::array({Json{{"d", 3}, {"c", 4}}})}};
  EXPECT_EQ(writeJsonFileLayout(value),
            "{\n"
            "  \"alpha\": [\n"
            "    {\n"
            "      \"c\": 4,\n"
            "      \"d\": 3\n"
            "    }\n"
            "  ],\n"
            "  \"zeta\": {\n"
            "    \"x\": 2,\n"
            "    \"y\": 1\n"
            "  }\n"
            "}");
}

// One non-finite number at any depth makes allNumbersFinite false and makes both writers give
// nullopt instead of text with a gap or a non-JSON token.
TEST(WriteJson, RefusesAnyNonFiniteNumberAnywhereInBothLayouts) {
  const std::vector<std::pair<std::string, Json>> cases{
      {"top-level NaN", Json(kNaN)},
      {"infinity member", Json{{"a", 1}, {"b", kInf}}},
      {"negative infinity deep in objects", Json{{"a", Json{{"b", Json{{"c", -kInf}}}}}}},
      {"NaN inside an array inside an object", Json{{"a", Json::array({1, Json{{"b", kNaN}}})}}},
      {"last element of an array", Json::array({1, 2, kNaN})},
  };
  for (const auto& [name, value] : cases) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(allNumbersFinite(value));
    EXPECT_EQ(writeJsonCompact(value), std::nullopt);
    EXPECT_EQ(writeJsonFileLayout(value), std::nullopt);
  }
}

// The stray 0xFF byte makes the whole string invalid UTF-8, and both layouts refuse the value.
TEST(WriteJson, RefusesStringsThatAreNotUtf8) {
  const Json value{{"a", std::string("ok\xFF")}};
  EXPECT_EQ(writeJsonCompact(value), std::nullopt);
  EXPECT_EQ(writeJsonFileLayout(value), std::nullopt);
}

// Negative fraction, a very large value and the smallest subnormal double read back equal only if
// the writers emit every digit needed to rebuild each double exactly.
TEST(WriteJson, WrittenTextReadsBackEqual) {
  const Json value{{"n", -0.5}, {"big", 1e300}, {"small", 5e-324}, {"list", Json::array({Json::object(), "x"})}};
  const auto compact = writeJsonCompact(value);
  const auto file = writeJsonFileLayout(value);
  ASSERT_TRUE(compact.has_value());
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(parseJson(*compact), value);
  EXPECT_EQ(parseJson(*file), value);
}

}  // namespace
}  // namespace nimbrel
