// The snapshot of the controller's last decision, and the JSON document a client fetches: written
// compact, read strictly (the daemon only writes it; the reader is the client's counterpart).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Shared/Model/FanConfig.hpp"
#include "Shared/Model/FanState.hpp"
#include "Shared/Model/Json.hpp"
#include "Shared/SMC/Fan.hpp"

namespace nimbrel {

struct FanStatus {
  std::string helperVersion;
  FanState state = FanState::off;
  FanConfig config;
  double targetRPM = 0;  // 0 while the fans are not held
  double chipTemp = 0;   // degrees Celsius; 0 when there was no reading
  bool onAC = false;
  double idleSeconds = 0;  // seconds
  std::vector<Fan> fans;   // index 0 first

  // All eight members, "fans" an array (empty when there are none).
  Json toJson() const;
  // The compact document; nullopt when any number in it, also inside "config" or a fan, is not finite,
  // or when helperVersion is not UTF-8.
  std::optional<std::string> encode() const;

  // Strict: an object with all eight keys of the right JSON types, an exact state text, "config" an
  // object (read leniently) and every element of "fans" a complete fan. A non-finite number
  // counts as unusable. Other keys are ignored.
  static std::optional<FanStatus> fromJson(const Json& json);
  static std::optional<FanStatus> decode(std::string_view bytes);

  bool operator==(const FanStatus&) const = default;
};

}  // namespace nimbrel
