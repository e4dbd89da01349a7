// The user's policy mode and its text form ("smart", "max", "off") as it travels in JSON.
#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace nimbrel {

enum class FanMode { smart, max, off };

inline constexpr std::array<FanMode, 3> kAllFanModes{FanMode::smart, FanMode::max, FanMode::off};

std::string_view toText(FanMode mode);
// Exact and case-sensitive: "Smart" or " smart" give no mode.
std::optional<FanMode> fanModeFromText(std::string_view text);

}  // namespace nimbrel
