// The stand-in's HID event-system calls, public and private: the client and its matching, the list of
// service clients, their properties and their current temperature events.
#include <IOKit/hidsystem/IOHIDEventSystemClient.h>
#include <IOKit/hidsystem/IOHIDServiceClient.h>

#include <standin/Inspect.hpp>

#include <atomic>
#include <cmath>

#include "CFObject.hpp"
#include "CurrentMachine.hpp"
#include "HIDEventSystemPrivate.h"

namespace cf = standin::cf;

namespace {

// The only event type IOHIDServiceClientCopyEvent answers; a request for any other type gets null.
constexpr std::int64_t kTemperatureEventType = 15;
// The field selector carries the event type in its upper 16 bits, so 15 << 16 gives 983040.
// IOHIDEventGetFloatValue returns the level only for exactly this field and 0 for any other.
constexpr std::int32_t kTemperatureLevelField = kTemperatureEventType << 16;
constexpr const char* kProductKey = "Product";

// Scans every entry and compares each key with cf::equal. It returns the first number under the
// key that is integral, or whole and within ±2^32. For example, 65280.0 gives 65280, while 1.5 is
// skipped and the scan goes on. Without a match the result is nullopt.
std::optional<std::int64_t> integerEntry(const cf::Dictionary& dictionary, const char* keyText) {
  const cf::Object* key = cf::constantString(keyText);
  for (const auto& [entryKey, entryValue] : dictionary.entries) {
    if (cf::equal(entryKey, key) && entryValue->kind == cf::Kind::number) {
      const auto* number = static_cast<const cf::Number*>(entryValue);
      if (number->integral) {
        return number->integer;
      }
      // A usage given as a floating-point number still names that usage when it is whole.
      constexpr double kUsageBound = 4294967296.0;
      // isfinite rules out NaN and infinities, and the trunc test rules out fractions. The bound
      // keeps the cast to int64 in range.
      if (std::isfinite(number->real) && std::trunc(number->real) == number->real &&
          std::fabs(number->real) < kUsageBound) {
        return static_cast<std::int64_t>(number->real);
      }
    }
  }
  return std::nullopt;
}

// Counts every client creation since start; nothing here resets it, and hidClientsCreated reads
// it.
std::atomic<std::size_t> clientsCreated{0};

}  // namespace

std::size_t standin::hidClientsCreated() {
  return clientsCreated.load();
}

extern "C" {

IOHIDEventSystemClientRef IOHIDEventSystemClientCreate(CFAllocatorRef /*allocator*/) {
  ++clientsCreated;
  // The returned ref is the client object's own address, cast to the opaque ref type.
  const cf::Object* client = cf::adopt(new cf::HIDEventSystemClient());
  return static_cast<IOHIDEventSystemClientRef>(const_cast<void*>(static_cast<const void*>(client)));  // NOLINT
}

// Returns 1 on success. Returns 0 when either ref is not of the expected kind, and the client's
// previous matching is then left untouched.
int IOHIDEventSystemClientSetMatching(IOHIDEventSystemClientRef client, CFDictionaryRef matching) {
  auto* found = cf::mutableLookupAs<cf::HIDEventSystemClient>(client, cf::Kind::hidEventSystemClient);
  const auto* dictionary = cf::lookupAs<cf::Dictionary>(matching, cf::Kind::dictionary);
  if (found == nullptr || dictionary == nullptr) {
    return 0;
  }
  // Keys the client does not find select nothing, as an unknown usage would.
  const std::int64_t page = integerEntry(*dictionary, "PrimaryUsagePage").value_or(-1);
  // A missing key or a non-whole number leaves -1, which the machine is asked for as the usage.
  const std::int64_t usage = integerEntry(*dictionary, "PrimaryUsage").value_or(-1);
  // The new dictionary is retained before the previous one is released. Passing the same
  // dictionary again therefore never drops its count to zero in between.
  cf::retain(dictionary);
  const cf::Dictionary* previous = found->matching;
  found->matching = dictionary;
  found->usagePage = page;
  found->usage = usage;
  if (previous != nullptr) {
    cf::release(previous);
  }
  return 1;
}

// The machine is asked on every call, so each array reflects the services at that moment. A
// nullopt from the machine gives null, while an empty list gives an empty array.
CFArrayRef IOHIDEventSystemClientCopyServices(IOHIDEventSystemClientRef client) {
  const auto* found = cf::lookupAs<cf::HIDEventSystemClient>(client, cf::Kind::hidEventSystemClient);
  if (found == nullptr) {
    return nullptr;
  }
  std::optional<std::vector<standin::HIDService>> services =
      standin::currentMachine()->hidServices(found->usagePage, found->usage);
  if (!services) {
    return nullptr;
  }
  std::vector<const cf::Object*> items;
  items.reserve(services->size());
  for (standin::HIDService& service : *services) {
    // The array holds the only reference to each service client.
    items.push_back(cf::adopt(new cf::HIDServiceClient(std::move(service))));
  }
  return static_cast<CFArrayRef>(static_cast<const void*>(cf::adopt(new cf::Array(std::move(items)))));
}

// Only the "Product" key is answered, and only for a service that has a product; every other key
// gives null.
CFTypeRef IOHIDServiceClientCopyProperty(IOHIDServiceClientRef service, CFStringRef key) {
  const auto* found = cf::lookupAs<cf::HIDServiceClient>(service, cf::Kind::hidServiceClient);
  const auto* keyText = cf::lookupAs<cf::String>(key, cf::Kind::string);
  if (found == nullptr || keyText == nullptr || keyText->text != kProductKey || !found->service.product) {
    return nullptr;
  }
  return cf::makeProperty(*found->service.product);
}

// Options and timestamp are ignored. Each call builds a new event holding the service's
// temperature as it was when the list was copied.
IOHIDEventRef IOHIDServiceClientCopyEvent(IOHIDServiceClientRef service, std::int64_t type, std::int32_t /*options*/,
                                          std::int64_t /*timestamp*/) {
  const auto* found = cf::lookupAs<cf::HIDServiceClient>(service, cf::Kind::hidServiceClient);
  if (found == nullptr || type != kTemperatureEventType || !found->service.temperature) {
    return nullptr;
  }
  const cf::Object* event = cf::adopt(new cf::HIDEvent(type, *found->service.temperature));
  return static_cast<IOHIDEventRef>(const_cast<void*>(static_cast<const void*>(event)));  // NOLINT
}

double IOHIDEventGetFloatValue(IOHIDEventRef event, std::int32_t field) {
  const auto* found = cf::lookupAs<cf::HIDEvent>(event, cf::Kind::hidEvent);
  if (found == nullptr || field != kTemperatureLevelField) {
    return 0;
  }
  return found->level;
}

}  // extern "C"
