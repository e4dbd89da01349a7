// Rendering of a status snapshot as aligned text.
#include "nimbrelctl/StatusTable.hpp"

#include <cstdio>
#include <string_view>

namespace nimbrelctl {

namespace {

// A number with `decimals` places; the status document holds only finite numbers.
std::string number(double value, int decimals) {
  // 64 bytes is enough for any rpm or temperature the table normally shows. Longer output is
  // handled below.
  char text[64];
  // snprintf returns the length it would have written, which can exceed the buffer, and a negative
  // value on an encoding error.
  const int length = std::snprintf(text, sizeof(text), "%.*f", decimals, value);
  if (length < 0) {
    return "?";
  }
  // A value too long for the buffer (1e300 rpm) is cut short, never overrun.
  return std::string(
      text, static_cast<std::size_t>(length) < sizeof(text) ? static_cast<std::size_t>(length) : sizeof(text) - 1);
}

// Pads on the right to at least width but never truncates, so text longer than width pushes the
// following columns to the right.
std::string padded(std::string text, std::size_t width) {
  if (text.size() < width) {
    text.append(width - text.size(), ' ');
  }
  return text;
}

// The label column is 13 characters wide: "state" is followed by 8 spaces.
std::string line(std::string_view label, const std::string& value) {
  return padded(std::string(label), 13) + value + "\n";
}

// The header widths (5, then 9 for each number) match the row widths below. The number in the fan
// column is the fan's position in the vector.
std::string fanRows(const std::vector<nimbrel::Fan>& fans) {
  if (fans.empty()) {
    return "fans         none\n";
  }
  std::string rows =
      "fan  " + padded("actual", 9) + padded("target", 9) + padded("min", 9) + padded("max", 9) + "mode\n";
  for (std::size_t i = 0; i < fans.size(); ++i) {
    const nimbrel::Fan& fan = fans[i];
    // Speeds are rounded to whole rpm by %.0f, so 1234.6 is shown as "1235".
    rows += padded(std::to_string(i), 5) + padded(number(fan.actual, 0), 9) + padded(number(fan.target, 0), 9) +
            padded(number(fan.min, 0), 9) + padded(number(fan.max, 0), 9) + (fan.manual ? "manual" : "auto") + "\n";
  }
  return rows;
}

}  // namespace

// A targetRPM of zero or below is shown as "none (not held)". The temperature keeps one decimal,
// for example 45 becomes "45.0 C".
std::string statusTable(const nimbrel::FanStatus& status) {
  std::string table;
  table += line("state", std::string(nimbrel::toText(status.state)));
  table += line("mode", std::string(nimbrel::toText(status.config.mode)));
  table += line("target", status.targetRPM > 0 ? number(status.targetRPM, 0) + " rpm" : "none (not held)");
  table += line("temperature", number(status.chipTemp, 1) + " C");
  table += line("power", status.onAC ? "AC" : "battery");
  table += line("idle", number(status.idleSeconds, 0) + " s");
  table += line("version", status.helperVersion);
  table += fanRows(status.fans);
  return table;
}

}  // namespace nimbrelctl
