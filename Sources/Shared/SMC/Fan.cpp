// The JSON form of Fan.
#include "Shared/SMC/Fan.hpp"

namespace nimbrel {

Json Fan::toJson() const {
  // The speeds go in as stored. A NaN one makes any document containing this fan unwritable.
  return Json{{"actual", actual}, {"target", target}, {"min", min}, {"max", max}, {"manual", manual}};
}

std::optional<Fan> Fan::fromJson(const Json& json) {
  const auto actual = finiteNumberMember(json, "actual");
  const auto target = finiteNumberMember(json, "target");
  const auto min = finiteNumberMember(json, "min");
  const auto max = finiteNumberMember(json, "max");
  // A "manual" of 1 is a number, not a boolean, so the fan is rejected.
  const auto manual = boolMember(json, "manual");
  if (!actual || !target || !min || !max || !manual) {
    return std::nullopt;
  }
  return Fan{*actual, *target, *min, *max, *manual};
}

}  // namespace nimbrel
