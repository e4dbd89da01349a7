// The user's fan policy: eight fields with fixed defaults, its JSON form (read leniently, member by
// member) and the sanitising that forces every number into a range the hardware and the curve allow.
#pragma once

#include <optional>
#include <string_view>

#include "Shared/Model/FanMode.hpp"
#include "Shared/Model/Json.hpp"

namespace nimbrel {

// Fallback speed limits when the fans give none that can be used, in rpm.
inline constexpr double kFallbackLowerRPM = 1000;
inline constexpr double kFallbackUpperRPM = 8000;

struct FanConfig {
  FanMode mode = FanMode::smart;
  double minRPM = 3500;
  double maxRPM = 6500;
  double startTemp = 55;  // degrees Celsius
  double fullTemp = 80;   // degrees Celsius
  bool requireCharging = true;
  bool requireActive = true;
  double idleMinutes = 5;

  // A copy with lo <= minRPM <= maxRPM <= hi (both hi when lo > hi), 30 <= startTemp <= 90,
  // startTemp + 5 <= fullTemp <= 100 and 1 <= idleMinutes <= 60, for any input at all.
  // lo is hardwareMin when it is above 0, else 1000; hi is hardwareMax when it is above lo, else 8000
  // (NaN limits fall back). A field that is NaN or infinite takes its fallback as it is (lo, hi, 55,
  // 80, 5). For finite fields and limits the curve never has zero or negative width, and sanitising
  // the result again changes nothing.
  FanConfig sanitized(double hardwareMin, double hardwareMax) const;

  // All eight members; numbers are written as they are (a non-finite one makes the document unwritable).
  Json toJson() const;
  // nullopt only when `json` is not an object. Each member on its own: missing, null, of another type,
  // an unknown mode text, or a non-finite number (only a value built in code holds one) gives that
  // field its default.
  static std::optional<FanConfig> fromJson(const Json& json);
  // parseJson, then fromJson: nullopt also for text that parseJson refuses (e.g. a number like 1e400).
  static std::optional<FanConfig> decode(std::string_view bytes);

  bool operator==(const FanConfig&) const = default;
};

}  // namespace nimbrel
