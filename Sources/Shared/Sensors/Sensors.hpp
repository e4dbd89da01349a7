// The daemon's readings of the machine's condition: chip temperature, power source, user idle time.
// The platform calls feed small pieces of plain logic, which tests drive directly.
#pragma once

#include <optional>

namespace nimbrel::Sensors {

// The highest plausible "PMU tdie…" reading in degrees Celsius; none when no sensor gave one.
std::optional<double> chipTemperature();
// True only when the providing power source is "AC Power".
bool onACPower();
// Seconds since the user's last input; 0 when it cannot be read.
double idleSeconds();

}  // namespace nimbrel::Sensors
