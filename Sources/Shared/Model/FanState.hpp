// The outcome of a control decision and its text form, which appears in the status document and in
// the daemon's log lines.
#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace nimbrel {

enum class FanState { boosting, max, waitingForCharger, idle, off, safety, noFans, smcRefused };

inline constexpr std::array<FanState, 8> kAllFanStates{
    FanState::boosting, FanState::max,    FanState::waitingForCharger, FanState::idle, FanState::off,
    FanState::safety,   FanState::noFans, FanState::smcRefused};

std::string_view toText(FanState state);
// Exact and case-sensitive: "Boosting" gives no state.
std::optional<FanState> fanStateFromText(std::string_view text);

}  // namespace nimbrel
