// The decisions behind the sensor readings: which HID services count as the chip, which temperatures
// are believable, what counts as AC power, and how the idle time is decoded.
#include <IOKit/ps/IOPSKeys.h>

#include <string_view>

#include "Shared/Sensors/Sensors.hpp"

namespace nimbrel::Sensors {

namespace {

constexpr std::string_view kChipSensorPrefix = "PMU tdie";
// Die sensors report 0 or absurd values while they start up or fail; the chip cannot live at 130 °C.
constexpr double kLowestPlausibleCelsius = 0;
constexpr double kHighestPlausibleCelsius = 130;
constexpr double kNanosecondsPerSecond = 1e9;
constexpr std::size_t kIdleTimeBytes = 8;

}  // namespace

bool isChipSensor(const std::optional<std::string>& product) {
  return product && product->starts_with(kChipSensorPrefix);
}

bool isPlausibleCelsius(double celsius) {
  return celsius > kLowestPlausibleCelsius && celsius < kHighestPlausibleCelsius;
}

std::optional<double> hottestChipReading(const std::vector<TemperatureReading>& readings) {
  std::optional<double> hottest;
  for (const auto& reading : readings) {
    if (!isChipSensor(reading.product) || !reading.celsius || !isPlausibleCelsius(*reading.celsius)) {
      continue;
    }
    if (!hottest || *reading.celsius > *hottest) {
      hottest = *reading.celsius;
    }
  }
  return hottest;
}

bool isACPowerType(const std::optional<std::string>& providingType) {
  return providingType == std::string_view(kIOPMACPowerKey);
}

double idleSecondsFrom(const IdleTime& nanoseconds) {
  if (const auto* number = std::get_if<double>(&nanoseconds)) {
    return *number / kNanosecondsPerSecond;
  }
  const auto* bytes = std::get_if<std::vector<std::uint8_t>>(&nanoseconds);
  if (bytes == nullptr || bytes->size() < kIdleTimeBytes) {
    return 0;
  }
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < kIdleTimeBytes; ++i) {
    value |= static_cast<std::uint64_t>((*bytes)[i]) << (8 * i);
  }
  return static_cast<double>(value) / kNanosecondsPerSecond;
}

}  // namespace nimbrel::Sensors
