// Sanitising and the JSON form of FanConfig.
#include "Shared/Model/FanConfig.hpp"

#include <cmath>
#include <string>

namespace nimbrel {
namespace {

// The fallbacks 55, 80 and 5 match FanConfig's own defaults.
constexpr double kLowestStartTemp = 30;
constexpr double kHighestStartTemp = 90;
constexpr double kFallbackStartTemp = 55;
constexpr double kCurveMinWidthTemp = 5;
constexpr double kHighestFullTemp = 100;
constexpr double kFallbackFullTemp = 80;
constexpr double kLowestIdleMinutes = 1;
constexpr double kHighestIdleMinutes = 60;
constexpr double kFallbackIdleMinutes = 5;

// Raise to `lowest`, then lower to `highest`: when the two cross, `highest` wins.
double raiseThenLower(double value, double lowest, double highest) {
  double result = value < lowest ? lowest : value;
  // For example, value 10 with lowest 30 and highest 20 is first raised to 30, then lowered to 20.
  return result > highest ? highest : result;
}

// A non-finite field takes its fallback as it is: a NaN fullTemp becomes 80 even below a high
// startTemp, which the curve treats as a step straight to maxRPM.
double forceIntoRange(double value, double fallback, double lowest, double highest) {
  // The finiteness check comes first, so NaN or an infinity never reaches the comparisons.
  return std::isfinite(value) ? raiseThenLower(value, lowest, highest) : fallback;
}

// NaN fails the comparison and so falls back, like a limit of 0.
double lowerSpeedBound(double hardwareMin) {
  return hardwareMin > 0 ? hardwareMin : kFallbackLowerRPM;
}

double upperSpeedBound(double hardwareMax, double lowerBound) {
  // For example, hardwareMin 1200 with hardwareMax 900 gives lo 1200 and hi 8000. A NaN maximum
  // also fails the comparison and gives 8000.
  return hardwareMax > lowerBound ? hardwareMax : kFallbackUpperRPM;
}

void readNumber(const Json& json, std::string_view key, double& field) {
  if (const auto number = finiteNumberMember(json, key)) {
    // A member that is missing or unusable leaves the field as it was, which is its default here.
    field = *number;
  }
}

void readBool(const Json& json, std::string_view key, bool& field) {
  if (const auto flag = boolMember(json, key)) {
    field = *flag;
  }
}

void readMode(const Json& json, FanMode& field) {
  if (const auto text = stringMember(json, "mode")) {
    if (const auto mode = fanModeFromText(*text)) {
      // An unknown mode text keeps the current mode rather than failing the whole config.
      field = *mode;
    }
  }
}

}  // namespace

FanConfig FanConfig::sanitized(double hardwareMin, double hardwareMax) const {
  // If hardwareMin is 9000 and hardwareMax is 0, lo is 9000 and hi is 8000. minRPM is then raised
  // to 9000 and lowered to 8000, and maxRPM ends at 8000 too.
  const double lo = lowerSpeedBound(hardwareMin);
  const double hi = upperSpeedBound(hardwareMax, lo);
  FanConfig result = *this;
  result.minRPM = forceIntoRange(minRPM, lo, lo, hi);
  // maxRPM's lowest value is the already clamped minRPM, so the order matters. With limits
  // 1200..6000, minRPM 7000 becomes 6000, and maxRPM 5000 is raised to 6000.
  result.maxRPM = forceIntoRange(maxRPM, hi, result.minRPM, hi);
  result.startTemp = forceIntoRange(startTemp, kFallbackStartTemp, kLowestStartTemp, kHighestStartTemp);
  // This uses the clamped startTemp. startTemp 95 becomes 90, so fullTemp 70 is raised to 95.
  result.fullTemp =
      forceIntoRange(fullTemp, kFallbackFullTemp, result.startTemp + kCurveMinWidthTemp, kHighestFullTemp);
  result.idleMinutes = forceIntoRange(idleMinutes, kFallbackIdleMinutes, kLowestIdleMinutes, kHighestIdleMinutes);
  return result;
}

Json FanConfig::toJson() const {
  // Values are written unchecked and unsanitised. A non-finite field only fails later, when the
  // document is written.
  return Json{{"mode", std::string(toText(mode))},
              {"minRPM", minRPM},
              {"maxRPM", maxRPM},
              {"startTemp", startTemp},
              {"fullTemp", fullTemp},
              {"requireCharging", requireCharging},
              {"requireActive", requireActive},
              {"idleMinutes", idleMinutes}};
}

std::optional<FanConfig> FanConfig::fromJson(const Json& json) {
  if (!json.is_object()) {
    return std::nullopt;
  }
  // Every field starts at its default, so an empty object gives exactly the default config.
  FanConfig config;
  readMode(json, config.mode);
  readNumber(json, "minRPM", config.minRPM);
  readNumber(json, "maxRPM", config.maxRPM);
  readNumber(json, "startTemp", config.startTemp);
  readNumber(json, "fullTemp", config.fullTemp);
  readBool(json, "requireCharging", config.requireCharging);
  readBool(json, "requireActive", config.requireActive);
  readNumber(json, "idleMinutes", config.idleMinutes);
  return config;
}

std::optional<FanConfig> FanConfig::decode(std::string_view bytes) {
  const auto json = parseJson(bytes);
  if (!json) {
    return std::nullopt;
  }
  // The result is not sanitised here, so a value such as minRPM -5 comes through as given.
  return fromJson(*json);
}

}  // namespace nimbrel
