// Parsing NAME=VALUE assignments and making them on a configuration.
#include "nimbrelctl/ConfigEdit.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <optional>
#include <string_view>

namespace nimbrelctl {

namespace {

// Selects both the parser used for the value text in parse and the way appliedTo stores it; a mode
// is written straight to config.mode, so that kind uses neither member pointer.
enum class FieldKind { mode, number, boolean };

using nimbrel::FanConfig;

// One settable member: its document key and where it lives in the record.
struct Field {
  std::string_view name;
  FieldKind kind;
  // Only the pointer that matches kind is set (number for number fields, flag for boolean ones);
  // the other stays null, and a mode field has neither.
  double FanConfig::*number = nullptr;
  bool FanConfig::*flag = nullptr;
};

// A Change stores an index into this table, so the order here fixes what each index means and also
// the order in which names() lists the keys.
const std::array<Field, 8> kFields{{
    {"mode", FieldKind::mode},
    {"minRPM", FieldKind::number, &FanConfig::minRPM},
    {"maxRPM", FieldKind::number, &FanConfig::maxRPM},
    {"startTemp", FieldKind::number, &FanConfig::startTemp},
    {"fullTemp", FieldKind::number, &FanConfig::fullTemp},
    {"requireCharging", FieldKind::boolean, nullptr, &FanConfig::requireCharging},
    {"requireActive", FieldKind::boolean, nullptr, &FanConfig::requireActive},
    {"idleMinutes", FieldKind::number, &FanConfig::idleMinutes},
}};

// Exact, case-sensitive match over the eight entries: "minRPM" is found at index 1, while "minrpm"
// gives nullopt.
std::optional<std::size_t> findField(std::string_view name) {
  const auto* found = std::find_if(kFields.begin(), kFields.end(), [&](const Field& f) { return f.name == name; });
  if (found == kFields.end()) {
    return std::nullopt;
  }
  return static_cast<std::size_t>(found - kFields.begin());
}

// The whole text must be consumed and finite: "12abc" stops at 'a' and is refused, "1e400" fails
// with result_out_of_range, and "inf" or "nan" parse but fail isfinite. The empty check keeps ""
// from counting as a number.
std::optional<double> finiteNumber(std::string_view text) {
  double value = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  if (text.empty() || error != std::errc() || stop != end || !std::isfinite(value)) {
    return std::nullopt;
  }
  return value;
}

// Only these two exact lowercase spellings are accepted; "True", "1" and "yes" give nullopt.
std::optional<bool> boolean(std::string_view text) {
  if (text == "true") {
    return true;
  }
  if (text == "false") {
    return false;
  }
  return std::nullopt;
}

const char* expectedForm(FieldKind kind) {
  switch (kind) {
    case FieldKind::mode:
      return "smart, max or off";
    case FieldKind::number:
      return "a finite number";
    case FieldKind::boolean:
      return "true or false";
  }
  // Reached only for a value outside the three enumerators, which the switch above covers.
  return "";
}

}  // namespace

ConfigEdit::ConfigEdit(std::vector<Change> changes) : changes_(std::move(changes)) {}

// Stops at the first bad assignment and returns only its reason, so a partly checked edit is never
// handed out.
std::variant<ConfigEdit, EditRefused> ConfigEdit::parse(const std::vector<std::string>& assignments) {
  if (assignments.empty()) {
    return EditRefused{"nothing to set; give NAME=VALUE (names: " + names() + ")"};
  }
  std::vector<Change> changes;
  for (const std::string& assignment : assignments) {
    // The split is at the first '=', so "mode=a=b" has the name "mode" and the text "a=b". A
    // leading '=' gives an empty name, which is then reported as unknown.
    const auto equals = assignment.find('=');
    if (equals == std::string::npos) {
      return EditRefused{"'" + assignment + "' is not NAME=VALUE"};
    }
    const std::string name = assignment.substr(0, equals);
    const std::string_view text = std::string_view(assignment).substr(equals + 1);
    const auto index = findField(name);
    if (!index) {
      return EditRefused{"unknown name '" + name + "' (names: " + names() + ")"};
    }
    const Field* field = &kFields[*index];
    // Duplicates are found by table index, so "minRPM=1 minRPM=2" is refused even though both
    // values are valid.
    if (std::any_of(changes.begin(), changes.end(), [&](const Change& c) { return c.field == *index; })) {
      return EditRefused{name + " is given more than once"};
    }
    std::optional<Value> value;
    switch (field->kind) {
      case FieldKind::mode:
        if (const auto mode = nimbrel::fanModeFromText(text)) {
          value = *mode;
        }
        break;
      case FieldKind::number:
        if (const auto number = finiteNumber(text)) {
          value = *number;
        }
        break;
      case FieldKind::boolean:
        if (const auto flag = boolean(text)) {
          value = *flag;
        }
        break;
    }
    if (!value) {
      return EditRefused{name + " must be " + expectedForm(field->kind) + ", not '" + std::string(text) + "'"};
    }
    // Changes keep their command-line order; because names are unique, that order never changes
    // the result.
    changes.push_back(Change{*index, *value});
  }
  return ConfigEdit(std::move(changes));
}

// config is a copy that is changed and returned, and members that were not named keep their
// values. Each std::get matches the alternative that parse stored for the field's kind.
nimbrel::FanConfig ConfigEdit::appliedTo(nimbrel::FanConfig config) const {
  for (const Change& change : changes_) {
    const Field& field = kFields[change.field];
    switch (field.kind) {
      case FieldKind::mode:
        config.mode = std::get<nimbrel::FanMode>(change.value);
        break;
      case FieldKind::number:
        config.*field.number = std::get<double>(change.value);
        break;
      case FieldKind::boolean:
        config.*field.flag = std::get<bool>(change.value);
        break;
    }
  }
  return config;
}

// The list is comma-separated in table order: "mode, minRPM, maxRPM, …, idleMinutes".
std::string ConfigEdit::names() {
  std::string list;
  for (const Field& field : kFields) {
    list += list.empty() ? "" : ", ";
    list += field.name;
  }
  return list;
}

}  // namespace nimbrelctl
