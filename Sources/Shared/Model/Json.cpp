// The JSON boundary on top of nlohmann::json, used only in its non-throwing forms or caught here.
#include "Shared/Model/Json.hpp"

#include <cmath>
#include <exception>
#include <vector>

namespace nimbrel {
namespace {

using ParseEvent = Json::parse_event_t;

bool opensContainer(ParseEvent event) {
  return event == ParseEvent::object_start || event == ParseEvent::array_start;
}

std::optional<std::string> dumpIfWritable(const Json& value, int indent) {
  if (!allNumbersFinite(value)) {
    return std::nullopt;
  }
  try {
    // The strict handler throws on a string that is not UTF-8 rather than writing broken text.
    return value.dump(indent, ' ', false, Json::error_handler_t::strict);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

std::optional<Json> parseJson(std::string_view bytes) {
  // The library's reader takes a NUL byte for the end of the input and would ignore what follows it;
  // JSON text has no place for a raw NUL, so its presence alone refuses the text.
  if (bytes.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  bool tooDeep = false;
  // The parser itself is iterative; discarding every container past the bound keeps what it builds shallow
  // while it still reads (and validates) the rest of the text.
  const auto limitDepth = [&tooDeep](int depth, ParseEvent event, Json& /*parsed*/) {
    if (opensContainer(event) && static_cast<std::size_t>(depth) >= kMaxJsonDepth) {
      tooDeep = true;
      return false;
    }
    return true;
  };
  try {
    Json value = Json::parse(bytes.begin(), bytes.end(), limitDepth, false);
    if (tooDeep || value.is_discarded()) {
      return std::nullopt;
    }
    return value;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<std::string> writeJsonCompact(const Json& value) {
  return dumpIfWritable(value, -1);
}

std::optional<std::string> writeJsonFileLayout(const Json& value) {
  return dumpIfWritable(value, 2);
}

bool allNumbersFinite(const Json& value) {
  // An explicit stack, so a deep value built in code cannot exhaust the call stack here.
  std::vector<const Json*> pending{&value};
  while (!pending.empty()) {
    const Json* current = pending.back();
    pending.pop_back();
    if (current->is_number_float() && !std::isfinite(current->get<double>())) {
      return false;
    }
    if (current->is_structured()) {
      for (const Json& child : *current) {
        pending.push_back(&child);
      }
    }
  }
  return true;
}

const Json* findMember(const Json& object, std::string_view key) {
  if (!object.is_object()) {
    return nullptr;
  }
  const auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

std::optional<double> finiteNumberMember(const Json& object, std::string_view key) {
  const Json* member = findMember(object, key);
  if (member == nullptr || !member->is_number()) {
    return std::nullopt;
  }
  const auto number = member->get<double>();
  if (!std::isfinite(number)) {
    return std::nullopt;
  }
  return number;
}

std::optional<bool> boolMember(const Json& object, std::string_view key) {
  const Json* member = findMember(object, key);
  if (member == nullptr || !member->is_boolean()) {
    return std::nullopt;
  }
  return member->get<bool>();
}

std::optional<std::string> stringMember(const Json& object, std::string_view key) {
  const Json* member = findMember(object, key);
  if (member == nullptr || !member->is_string()) {
    return std::nullopt;
  }
  return member->get<std::string>();
}

}  // namespace nimbrel
