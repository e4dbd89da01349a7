// Text form of FanMode.
#include "Shared/Model/FanMode.hpp"

namespace nimbrel {

// Each enumerator returns inside the switch. The return after it covers only a value outside the
// enumerators.
std::string_view toText(FanMode mode) {
  switch (mode) {
    case FanMode::smart:
      return "smart";
    case FanMode::max:
      return "max";
    case FanMode::off:
      return "off";
  }
  return "smart";
}

std::optional<FanMode> fanModeFromText(std::string_view text) {
  // This matches against toText, so parsing gives the exact inverse of the text form for every
  // mode in kAllFanModes.
  for (const FanMode mode : kAllFanModes) {
    if (toText(mode) == text) {
      return mode;
    }
  }
  return std::nullopt;
}

}  // namespace nimbrel
