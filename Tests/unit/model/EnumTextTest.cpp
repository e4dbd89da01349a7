// Text forms of the two enumerations: exact names both ways, nothing else accepted.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Shared/Model/FanMode.hpp"
#include "Shared/Model/FanState.hpp"

namespace nimbrel {
namespace {

// The pairs list each mode in the order kAllFanModes must hold them, so the test fixes the names
// and the order of that list. toText and fanModeFromText must be exact inverses on every pair.
TEST(FanModeText, EachCaseHasItsNameAndReadsBack) {
  const std::vector<std::pair<FanMode, std::string>> cases{
      {FanMode::smart, "smart"}, {FanMode::max, "max"}, {FanMode::off, "off"}};
  // This is asserted rather than expected, so a list of a different length stops the test before
  // the indexed loop reads past either vector.
  ASSERT_EQ(kAllFanModes.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(kAllFanModes[i], cases[i].first);
    EXPECT_EQ(toText(cases[i].first), cases[i].second);
    EXPECT_EQ(fanModeFromText(cases[i].second), cases[i].first);
  }
}

// These are the same three checks for the eight states: position in kAllFanStates, name written,
// and name read back. Names keep their inner capitals, as in waitingForCharger and smcRefused, and
// the reverse cases below depend on that.
TEST(FanStateText, EachCaseHasItsNameAndReadsBack) {
  const std::vector<std::pair<FanState, std::string>> cases{{FanState::boosting, "boosting"},
                                                            {FanState::max, "max"},
                                                            {FanState::waitingForCharger, "waitingForCharger"},
                                                            {FanState::idle, "idle"},
                                                            {FanState::off, "off"},
                                                            {FanState::safety, "safety"},
                                                            {FanState::noFans, "noFans"},
                                                            {FanState::smcRefused, "smcRefused"}};
  ASSERT_EQ(kAllFanStates.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(kAllFanStates[i], cases[i].first);
    EXPECT_EQ(toText(cases[i].first), cases[i].second);
    EXPECT_EQ(fanStateFromText(cases[i].second), cases[i].first);
  }
}

// Reading is case-sensitive and accepts no padding, prefix, extension or trailing newline. Each
// text here must give nullopt.
TEST(EnumText, OnlyTheExactTextConverts) {
  // The six-character string built with an explicit length has an embedded NUL after "smart". A
  // reader that stopped at the first NUL would wrongly accept it.
  const std::vector<std::string> modes{
      "Smart", "SMART", " smart", "smart ", "", "smar", "smartt", std::string("smart\0", 6), "Max", "OFF"};
  for (const auto& text : modes) {
    SCOPED_TRACE(text);
    EXPECT_EQ(fanModeFromText(text), std::nullopt);
  }
  const std::vector<std::string> states{"Boosting",
                                        "waitingforcharger",
                                        "WaitingForCharger",
                                        "nofans",
                                        "SMCRefused",
                                        "smcrefused",
                                        "idle\n",
                                        std::string("off\0", 4),
                                        "boost",
                                        ""};
  for (const auto& text : states) {
    SCOPED_TRACE(text);
    EXPECT_EQ(fanStateFromText(text), std::nullopt);
  }
}

}  // namespace
}  // namespace nimbrel
