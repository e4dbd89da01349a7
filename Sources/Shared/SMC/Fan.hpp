// One fan as read from the SMC: speeds in rpm and whether it is in manual mode, with the JSON object
// it travels as inside the status document.
#pragma once

#include <optional>

#include "Shared/Model/Json.hpp"

namespace nimbrel {

struct Fan {
  double actual = 0;  // measured speed, rpm
  double target = 0;  // target speed, rpm
  double min = 0;     // lowest speed, rpm
  double max = 0;     // highest speed, rpm
  bool manual = false;

  // Exactly "actual", "target", "min", "max" and "manual"; speeds as read, even when not finite.
  Json toJson() const;
  // Strict: an object with all five keys, the speeds finite numbers and "manual" a boolean; other keys
  // are not looked at. Anything else gives nullopt.
  static std::optional<Fan> fromJson(const Json& json);

  bool operator==(const Fan&) const = default;
};

}  // namespace nimbrel
