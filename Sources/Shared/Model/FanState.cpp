// Text form of FanState.
#include "Shared/Model/FanState.hpp"

namespace nimbrel {

// Each enumerator returns inside the switch. "off" after it answers only a value outside the eight
// enumerators.
std::string_view toText(FanState state) {
  switch (state) {
    case FanState::boosting:
      return "boosting";
    case FanState::max:
      return "max";
    case FanState::waitingForCharger:
      return "waitingForCharger";
    case FanState::idle:
      return "idle";
    case FanState::off:
      return "off";
    case FanState::safety:
      return "safety";
    case FanState::noFans:
      return "noFans";
    case FanState::smcRefused:
      return "smcRefused";
  }
  return "off";
}

std::optional<FanState> fanStateFromText(std::string_view text) {
  // A state parses only if it is listed in kAllFanStates and its toText matches. A new state needs
  // both before its text round-trips.
  for (const FanState state : kAllFanStates) {
    if (toText(state) == text) {
      return state;
    }
  }
  return std::nullopt;
}

}  // namespace nimbrel
