// The machine behind the stand-in's IOKit, HID, power-source and registry calls. The simulated Mac
// implements it in-process for unit tests; a socket client implements it to reach the separate
// simulator program. The daemon's own code never sees this interface: it only makes the platform calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace standin {

using Bytes = std::vector<std::uint8_t>;

// A property value as the registry or a HID service hands it out.
struct Number {
  double value = 0;
  bool operator==(const Number&) const = default;
};
using PropertyValue = std::variant<Number, std::string, Bytes>;

// One HID service the event-system client's matching selects.
struct HIDService {
  std::optional<PropertyValue> product;  // the "Product" property
  std::optional<double> temperature;     // the level of its current temperature event; none: no event
  bool operator==(const HIDService&) const = default;
};

// The providing power source as a snapshot reports it.
struct PowerSnapshot {
  std::optional<std::string> providingType;  // none: the snapshot names no providing type
  bool operator==(const PowerSnapshot&) const = default;
};

class Machine {
 public:
  virtual ~Machine() = default;

  // Whether a registry service of this class exists (IOServiceGetMatchingService).
  virtual bool hasService(std::string_view className) = 0;
  // Opens a user client of the service of this class (IOServiceOpen); a kern_return_t.
  virtual int openUserClient(std::string_view className, std::uint32_t type) = 0;
  // One struct-method call on an open AppleSMC user client; a kern_return_t. `outputSize` carries the
  // buffer's size in and the size written out.
  virtual int callStructMethod(std::uint32_t selector, const std::uint8_t* input, std::size_t inputSize,
                               std::uint8_t* output, std::size_t* outputSize) = 0;
  virtual void closeUserClient() = 0;

  // The services matching the given usage page and usage, in the order the platform lists them;
  // none: the platform hands out no list.
  virtual std::optional<std::vector<HIDService>> hidServices(std::int64_t usagePage, std::int64_t usage) = 0;

  // none: no power-source snapshot.
  virtual std::optional<PowerSnapshot> powerSnapshot() = 0;

  // A registry property of the first service of a class; none: no such property.
  virtual std::optional<PropertyValue> registryProperty(std::string_view className, std::string_view key) = 0;
};

// The machine the stand-in's calls reach. Until one is installed the stand-in connects to the
// simulator program's socket on first use (and behaves as a Mac without AppleSMC when it cannot).
void installMachine(std::shared_ptr<Machine> machine);
std::shared_ptr<Machine> installedMachine();

}  // namespace standin
