// The platform side of the sensor readings: the HID event system for the chip temperature, the power
// sources for AC power, the I/O registry for the idle time. Each copy is held by a CFObject or IOObject,
// so every path releases it once; only the event-system client lives for the whole process.
#include <CoreFoundation/CoreFoundation.h>
#include <IOKit/IOKitLib.h>
#include <IOKit/ps/IOPowerSources.h>

#include <string>
#include <vector>

#include "HIDEventSystemPrivate.h"
#include "Shared/SMC/IOObject.hpp"
#include "Shared/Sensors/CFObject.hpp"
#include "Shared/Sensors/Sensors.hpp"

namespace nimbrel::Sensors {

namespace {

constexpr std::int64_t kVendorUsagePage = 0xFF00;
constexpr std::int64_t kTemperatureSensorUsage = 5;
constexpr std::int64_t kTemperatureEventType = 15;
// A float field of an event is addressed as its event type times 65536 plus the field's index.
constexpr std::int32_t kTemperatureLevelField = static_cast<std::int32_t>(kTemperatureEventType << 16);

std::optional<std::string> textOf(CFTypeRef value) {
  if (value == nullptr || CFGetTypeID(value) != CFStringGetTypeID()) {
    return std::nullopt;
  }
  const auto text = static_cast<CFStringRef>(value);
  const CFIndex capacity = CFStringGetMaximumSizeForEncoding(CFStringGetLength(text), kCFStringEncodingUTF8) + 1;
  std::vector<char> buffer(static_cast<std::size_t>(capacity), '\0');
  if (!CFStringGetCString(text, buffer.data(), capacity, kCFStringEncodingUTF8)) {
    return std::nullopt;
  }
  return std::string(buffer.data());
}

void setNumber(CFMutableDictionaryRef dictionary, CFStringRef key, std::int64_t value) {
  const CFObject<CFNumberRef> number(CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt64Type, &value));
  if (number) {
    CFDictionarySetValue(dictionary, key, number.get());
  }
}

IOHIDEventSystemClientRef createEventSystemClient() {
  IOHIDEventSystemClientRef client = IOHIDEventSystemClientCreate(kCFAllocatorDefault);
  if (client == nullptr) {
    return nullptr;
  }
  const CFObject<CFMutableDictionaryRef> matching(CFDictionaryCreateMutable(
      kCFAllocatorDefault, 2, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
  if (matching) {
    setNumber(matching.get(), CFSTR("PrimaryUsagePage"), kVendorUsagePage);
    setNumber(matching.get(), CFSTR("PrimaryUsage"), kTemperatureSensorUsage);
    IOHIDEventSystemClientSetMatching(client, matching.get());
  }
  return client;
}

// Created on first use, once even when several threads arrive together, and kept until exit.
IOHIDEventSystemClientRef eventSystemClient() {
  static IOHIDEventSystemClientRef const client = createEventSystemClient();
  return client;
}

std::optional<double> currentCelsius(IOHIDServiceClientRef service) {
  const CFObject<IOHIDEventRef> event(IOHIDServiceClientCopyEvent(service, kTemperatureEventType, 0, 0));
  if (!event) {
    return std::nullopt;
  }
  return IOHIDEventGetFloatValue(event.get(), kTemperatureLevelField);
}

// The event is asked for only where the name already marks a chip sensor.
TemperatureReading readingOf(IOHIDServiceClientRef service) {
  TemperatureReading reading;
  const CFObject<CFTypeRef> product(IOHIDServiceClientCopyProperty(service, CFSTR("Product")));
  reading.product = textOf(product.get());
  if (isChipSensor(reading.product)) {
    reading.celsius = currentCelsius(service);
  }
  return reading;
}

std::vector<TemperatureReading> temperatureReadings() {
  IOHIDEventSystemClientRef client = eventSystemClient();
  if (client == nullptr) {
    return {};
  }
  const CFObject<CFArrayRef> services(IOHIDEventSystemClientCopyServices(client));
  if (!services || CFGetTypeID(services.get()) != CFArrayGetTypeID()) {
    return {};
  }
  std::vector<TemperatureReading> readings;
  const CFIndex count = CFArrayGetCount(services.get());
  for (CFIndex i = 0; i < count; ++i) {
    // The array keeps its own reference to each service; nothing to release here.
    const auto service =
        static_cast<IOHIDServiceClientRef>(const_cast<void*>(CFArrayGetValueAtIndex(services.get(), i)));
    if (service != nullptr) {
      readings.push_back(readingOf(service));
    }
  }
  return readings;
}

IdleTime idleTimeOf(CFTypeRef value) {
  if (value == nullptr) {
    return std::monostate{};
  }
  if (CFGetTypeID(value) == CFNumberGetTypeID()) {
    double nanoseconds = 0;
    CFNumberGetValue(static_cast<CFNumberRef>(value), kCFNumberDoubleType, &nanoseconds);
    return nanoseconds;
  }
  if (CFGetTypeID(value) == CFDataGetTypeID()) {
    const auto data = static_cast<CFDataRef>(value);
    const std::uint8_t* first = CFDataGetBytePtr(data);
    const CFIndex length = CFDataGetLength(data);
    if (first == nullptr || length <= 0) {
      return std::vector<std::uint8_t>{};
    }
    return std::vector<std::uint8_t>(first, first + length);
  }
  return std::monostate{};
}

}  // namespace

std::optional<double> chipTemperature() {
  return hottestChipReading(temperatureReadings());
}

bool onACPower() {
  const CFObject<CFTypeRef> snapshot(IOPSCopyPowerSourcesInfo());
  if (!snapshot) {
    return false;
  }
  // A Get call: the type text belongs to the snapshot and is not released on its own.
  return isACPowerType(textOf(IOPSGetProvidingPowerSourceType(snapshot.get())));
}

double idleSeconds() {
  // The lookup consumes the matching dictionary, so it is never released here.
  const IOObject service(IOServiceGetMatchingService(kIOMainPortDefault, IOServiceMatching("IOHIDSystem")));
  if (!service) {
    return 0;
  }
  const CFObject<CFTypeRef> property(
      IORegistryEntryCreateCFProperty(service.get(), CFSTR("HIDIdleTime"), kCFAllocatorDefault, 0));
  return idleSecondsFrom(idleTimeOf(property.get()));
}

}  // namespace nimbrel::Sensors
