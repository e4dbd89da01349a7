// The simulated Mac's state as the JSON object nimbrel-sim prints (SimulatedMac::stateJson).
#include <nlohmann/json.hpp>

#include <cmath>

#include "Library/SimulatedMac.hpp"

namespace nimsim {

namespace {

const char* powerName(Power power) {
  switch (power) {
    case Power::ac:
      return "ac";
    case Power::battery:
      return "battery";
    case Power::none:
      return "none";
  }
  return "none";
}

// JSON has no NaN; a fan under the nan-speeds fault shows null.
nlohmann::json speed(double value) {
  return std::isfinite(value) ? nlohmann::json(value) : nlohmann::json();
}

}  // namespace

std::string SimulatedMac::stateJson() {
  std::vector<FanView> current = fans();
  nlohmann::json fanList = nlohmann::json::array();
  for (const FanView& fan : current) {
    fanList.push_back({{"actual", speed(fan.actual)},
                       {"target", speed(fan.target)},
                       {"min", speed(fan.min)},
                       {"max", speed(fan.max)},
                       {"mode", fan.mode}});
  }
  nlohmann::json document = {{"fans", std::move(fanList)},    {"ftst", ftst()},
                             {"chipTemp", chipTemperature()}, {"power", powerName(power())},
                             {"idleSeconds", idleSeconds()},  {"exchanges", exchangeCount()}};
  return document.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace nimsim
