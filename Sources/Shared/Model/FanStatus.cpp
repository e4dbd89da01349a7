// The JSON document of FanStatus.
#include "Shared/Model/FanStatus.hpp"

#include <utility>

namespace nimbrel {
namespace {

Json fansToJson(const std::vector<Fan>& fans) {
  // An empty list is written as an empty array, not null, which fromJson's is_array check
  // requires.
  Json array = Json::array();
  for (const Fan& fan : fans) {
    array.push_back(fan.toJson());
  }
  return array;
}

// All or nothing: a single incomplete element, or a "fans" member that is missing or not an array,
// fails the whole status.
std::optional<std::vector<Fan>> fansFromJson(const Json& status) {
  const Json* array = findMember(status, "fans");
  if (array == nullptr || !array->is_array()) {
    return std::nullopt;
  }
  std::vector<Fan> fans;
  fans.reserve(array->size());
  for (const Json& element : *array) {
    const auto fan = Fan::fromJson(element);
    if (!fan) {
      return std::nullopt;
    }
    fans.push_back(*fan);
  }
  return fans;
}

std::optional<FanState> stateFromJson(const Json& status) {
  const auto text = stringMember(status, "state");
  // A missing or non-string "state" fails in the same way as unknown text.
  return text ? fanStateFromText(*text) : std::nullopt;
}

std::optional<FanConfig> configFromJson(const Json& status) {
  const Json* config = findMember(status, "config");
  // A missing "config" or a non-object fails here. An object with bad members still succeeds with
  // those fields at their defaults.
  return config == nullptr ? std::nullopt : FanConfig::fromJson(*config);
}

}  // namespace

Json FanStatus::toJson() const {
  return Json{{"helperVersion", helperVersion}, {"state", std::string(toText(state))},
              {"config", config.toJson()},      {"targetRPM", targetRPM},
              {"chipTemp", chipTemp},           {"onAC", onAC},
              {"idleSeconds", idleSeconds},     {"fans", fansToJson(fans)}};
}

std::optional<std::string> FanStatus::encode() const {
  // writeJsonCompact refuses the whole document if any nested number is non-finite or a string is
  // not UTF-8.
  return writeJsonCompact(toJson());
}

std::optional<FanStatus> FanStatus::fromJson(const Json& json) {
  auto helperVersion = stringMember(json, "helperVersion");
  const auto state = stateFromJson(json);
  const auto config = configFromJson(json);
  const auto targetRPM = finiteNumberMember(json, "targetRPM");
  const auto chipTemp = finiteNumberMember(json, "chipTemp");
  const auto onAC = boolMember(json, "onAC");
  const auto idleSeconds = finiteNumberMember(json, "idleSeconds");
  auto fans = fansFromJson(json);
  // Every member is read before this one check. For example, a "targetRPM" of "3000" as a string
  // fails the whole status.
  if (!helperVersion || !state || !config || !targetRPM || !chipTemp || !onAC || !idleSeconds || !fans) {
    return std::nullopt;
  }
  return FanStatus{std::move(*helperVersion), *state, *config, *targetRPM, *chipTemp, *onAC, *idleSeconds,
                   std::move(*fans)};
}

std::optional<FanStatus> FanStatus::decode(std::string_view bytes) {
  // Text that parseJson refuses, such as one holding a NUL byte or nesting past kMaxJsonDepth,
  // gives nullopt before any member is read.
  const auto json = parseJson(bytes);
  if (!json) {
    return std::nullopt;
  }
  return fromJson(*json);
}

}  // namespace nimbrel
