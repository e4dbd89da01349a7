// The daemon's readings of the machine's condition: chip temperature, power source, user idle time.
// The platform calls feed small pieces of plain logic, which tests drive directly.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace nimbrel::Sensors {

// The highest plausible "PMU tdie…" reading in degrees Celsius; none when no sensor gave one.
std::optional<double> chipTemperature();
// True only when the providing power source is "AC Power".
bool onACPower();
// Seconds since the user's last input; 0 when it cannot be read.
double idleSeconds();

// --- The decisions behind the readings, free of any platform call.

// One HID temperature service as the platform lists it.
struct TemperatureReading {
  std::optional<std::string> product;  // none: no "Product" property, or one that is not a text
  std::optional<double> celsius;       // none: no current temperature event
};

// Whether a service's product name marks a chip die sensor (case-sensitive prefix "PMU tdie").
bool isChipSensor(const std::optional<std::string>& product);
// Strictly between 0 and 130 degrees; NaN is not plausible.
bool isPlausibleCelsius(double celsius);
// The maximum over the plausible readings of chip sensors, in any order of the list.
std::optional<double> hottestChipReading(const std::vector<TemperatureReading>& readings);

// Whether the providing power-source type text is exactly "AC Power".
bool isACPowerType(const std::optional<std::string>& providingType);

// The "HIDIdleTime" property in nanoseconds: a number, a byte string, or absent / of another type.
using IdleTime = std::variant<std::monostate, double, std::vector<std::uint8_t>>;
// Seconds: a number divided by 1e9; the first 8 bytes as a little-endian unsigned integer divided by
// 1e9; 0 for fewer than 8 bytes, any other type, or no value.
double idleSecondsFrom(const IdleTime& nanoseconds);

}  // namespace nimbrel::Sensors
