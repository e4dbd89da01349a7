// Parsing and applying nimbrel-sim's scenario commands (Library/Control.hpp).
#include "Library/Control.hpp"

#include <charconv>
#include <cmath>
#include <functional>
#include <optional>

namespace nimsim {

namespace {

// Beyond these a value is a typing error, not a scenario.
constexpr double kLowestTemperatureC = -40;
constexpr double kHighestTemperatureC = 150;
constexpr double kLongestIdleSeconds = 1e9;

using Change = std::function<void(SimulatedMac&)>;

// Accepts only text that from_chars consumes whole as a finite double: "12.5" gives 12.5, while
// "12.5C", " 12", "+3" and "inf" all give none, since from_chars takes no leading space or plus
// sign and isfinite rejects infinities and NaN.
std::optional<double> number(const std::string& text) {
  double value = 0;
  const char* end = text.data() + text.size();
  auto [stop, error] = std::from_chars(text.data(), end, value);
  if (text.empty() || error != std::errc() || stop != end || !std::isfinite(value)) {
    return std::nullopt;
  }
  return value;
}

// Both bounds are inclusive: with low 0 and high 1, "1" passes and "1.0001" fails.
std::optional<double> numberWithin(const std::string& text, double low, double high) {
  std::optional<double> value = number(text);
  if (!value || *value < low || *value > high) {
    return std::nullopt;
  }
  return value;
}

// Each setting parser checks its value now and returns a change to run later, capturing the parsed
// value by copy, so runSet can apply the changes only after every assignment has parsed.
std::optional<Change> settingTemperature(const std::string& value) {
  auto celsius = numberWithin(value, kLowestTemperatureC, kHighestTemperatureC);
  if (!celsius) {
    return std::nullopt;
  }
  return [c = *celsius](SimulatedMac& mac) { mac.setTemperature(c); };
}

std::optional<Change> settingLoad(const std::string& value) {
  auto load = numberWithin(value, 0, 1);
  if (!load) {
    return std::nullopt;
  }
  return [l = *load](SimulatedMac& mac) { mac.setLoad(l); };
}

// Only the exact lowercase words are accepted; "AC" or "Battery" gives none.
std::optional<Change> settingPower(const std::string& value) {
  std::optional<Power> power;
  if (value == "ac") {
    power = Power::ac;
  } else if (value == "battery") {
    power = Power::battery;
  } else if (value == "none") {
    power = Power::none;
  }
  if (!power) {
    return std::nullopt;
  }
  return [p = *power](SimulatedMac& mac) { mac.setPower(p); };
}

std::optional<Change> settingIdle(const std::string& value) {
  auto seconds = numberWithin(value, 0, kLongestIdleSeconds);
  if (!seconds) {
    return std::nullopt;
  }
  return [s = *seconds](SimulatedMac& mac) { mac.setIdleSeconds(s); };
}

std::optional<Change> settingIdleFormat(const std::string& value) {
  if (value != "number" && value != "bytes") {
    return std::nullopt;
  }
  const IdleFormat format = value == "number" ? IdleFormat::number : IdleFormat::bytes;
  return [format](SimulatedMac& mac) { mac.setIdleFormat(format); };
}

// Delegates to parseFault, so "fault=missing-key:F0Ac" becomes a change that injects that fault,
// and a name or key parseFault refuses becomes a bad value.
std::optional<Change> settingFault(const std::string& value) {
  std::optional<Fault> fault = parseFault(value);
  if (!fault) {
    return std::nullopt;
  }
  return [f = *fault](SimulatedMac& mac) { mac.inject(f); };
}

// Ties a setting name to its parser and to the help line settingsHelp prints for it.
struct SettingName {
  const char* name;
  std::optional<Change> (*parse)(const std::string&);
  const char* help;
};

// Built once on first use; its order is the order of the --help listing.
const std::vector<SettingName>& settingNames() {
  static const std::vector<SettingName> names = {
      {"temp", settingTemperature, "temp=C            pin every \"PMU tdie\" reading to C degrees"},
      {"load", settingLoad, "load=0..1         unpin; the thermal model drives the temperature"},
      {"power", settingPower, "power=ac|battery|none"},
      {"idle", settingIdle, "idle=SECONDS      idle time now, growing with the clock"},
      {"idle-format", settingIdleFormat, "idle-format=number|bytes"},
      {"fault", settingFault, "fault=NAME        inject a fault (see the list below)"},
  };
  return names;
}

// One assignment to its change; a message naming what is wrong otherwise.
std::optional<Change> parseAssignment(const std::string& assignment, std::string& error) {
  // clear-faults is the one assignment without an equals sign, so it is matched whole before any
  // splitting.
  if (assignment == "clear-faults") {
    return [](SimulatedMac& mac) { mac.clearFaults(); };
  }
  // With no '=', equals is npos and substr takes the whole text as the name, so "temp" alone is a
  // known name that fails as a missing value, while "foo" is an unknown setting.
  const std::size_t equals = assignment.find('=');
  const std::string name = assignment.substr(0, equals);
  for (const SettingName& setting : settingNames()) {
    if (name != setting.name) {
      continue;
    }
    if (equals == std::string::npos) {
      error = "missing value in '" + assignment + "'";
      return std::nullopt;
    }
    // Everything after the first '=' is the value, so "fault=a=b" hands "a=b" to the fault parser.
    std::optional<Change> change = setting.parse(assignment.substr(equals + 1));
    if (!change) {
      error = "bad value in '" + assignment + "'";
    }
    return change;
  }
  error = "unknown setting '" + name + "'";
  return std::nullopt;
}

// arguments[0] is the word "set" itself, so at least two elements are needed.
ControlReply runSet(SimulatedMac& mac, const std::vector<std::string>& arguments) {
  if (arguments.size() < 2) {
    return {false, "set needs at least one NAME=VALUE"};
  }
  // Parsing all assignments before applying any makes a set all-or-nothing: "set temp=60 load=2"
  // fails on load and leaves the temperature as it was.
  std::vector<Change> changes;
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    std::string error;
    std::optional<Change> change = parseAssignment(arguments[i], error);
    if (!change) {
      return {false, error + "; nothing changed"};
    }
    changes.push_back(std::move(*change));
  }
  // Changes run in the order given, so a later assignment to the same setting wins.
  for (const Change& change : changes) {
    change(mac);
  }
  return {true, ""};
}

}  // namespace

ControlReply runControl(SimulatedMac& mac, const std::vector<std::string>& arguments) {
  if (arguments.empty()) {
    return {false, "no command"};
  }
  if (arguments[0] == "set") {
    return runSet(mac, arguments);
  }
  // "state" takes no arguments; "state x" falls through to the unknown-command reply.
  if (arguments[0] == "state" && arguments.size() == 1) {
    return {true, mac.stateJson()};
  }
  return {false, "unknown command '" + arguments[0] + "'"};
}

std::string settingsHelp() {
  std::string text;
  for (const SettingName& setting : settingNames()) {
    text += "  " + std::string(setting.help) + "\n";
  }
  // clear-faults is not in the settings table, so its help line is added by hand after the others.
  text += "  clear-faults      remove every injected fault\n";
  return text;
}

}  // namespace nimsim
