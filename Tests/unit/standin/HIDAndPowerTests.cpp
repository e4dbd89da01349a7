// The stand-in's HID event system and power sources: the client keeps its matching, the service list
// and every property and event are fresh copies owned by the caller, the snapshot owns its type text.
#include <IOKit/ps/IOPowerSources.h>

#include <string>

// The private HID calls are declared once, beside the daemon code that uses them.
#include "../../../Sources/Shared/Sensors/HIDEventSystemPrivate.h"
#include "StandInFixture.hpp"

namespace {

using standintest::StandIn;

constexpr std::int64_t kTemperatureEvent = 15;
// Field code for the temperature reading: 15 shifted left 16 bits, which is 983040; the test below
// reads 0.0 from field 0x10000.
constexpr std::int32_t kTemperatureLevel = 15 << 16;

// Builds a matching dictionary with page and usage as 64-bit numbers; the dictionary retains both
// numbers, so they are released here and the caller owns only the returned dictionary.
CFMutableDictionaryRef matching(std::int64_t page, std::int64_t usage) {
  CFMutableDictionaryRef dictionary =
      CFDictionaryCreateMutable(nullptr, 2, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
  CFNumberRef pageNumber = CFNumberCreate(nullptr, kCFNumberSInt64Type, &page);
  CFNumberRef usageNumber = CFNumberCreate(nullptr, kCFNumberSInt64Type, &usage);
  CFDictionarySetValue(dictionary, CFSTR("PrimaryUsagePage"), pageNumber);
  CFDictionarySetValue(dictionary, CFSTR("PrimaryUsage"), usageNumber);
  CFRelease(pageNumber);
  CFRelease(usageNumber);
  return dictionary;
}

class HIDClient : public StandIn {
 protected:
  void SetUp() override {
    StandIn::SetUp();
    client = IOHIDEventSystemClientCreate(kCFAllocatorDefault);
    CFMutableDictionaryRef selection = matching(0xFF00, 5);
    IOHIDEventSystemClientSetMatching(client, selection);
    // The client keeps its own reference to the matching, so the fixture's reference can go.
    CFRelease(selection);
    standin::resetInspection();  // the client lives on, as the daemon's does
  }
  void TearDown() override {
    // The client was made before the reset, so this release neither shows in the live count nor
    // counts as an over-release, and expectBalanced in each test still holds.
    CFRelease(client);
    StandIn::TearDown();
  }
  IOHIDEventSystemClientRef client = nullptr;
};

TEST_F(StandIn, TheClientKeepsItsOwnReferenceToTheMatching) {
  IOHIDEventSystemClientRef client = IOHIDEventSystemClientCreate(kCFAllocatorDefault);
  CFMutableDictionaryRef selection = matching(0xFF00, 5);
  IOHIDEventSystemClientSetMatching(client, selection);
  // Two references: the caller's and the one the client took when the matching was set.
  EXPECT_EQ(CFGetRetainCount(selection), 2);
  CFRelease(selection);
  CFArrayRef services = IOHIDEventSystemClientCopyServices(client);
  ASSERT_NE(services, nullptr);
  // The default sensors of the simulated Mac match page 0xFF00 and usage 5, so the list must not
  // be empty.
  EXPECT_GT(CFArrayGetCount(services), 0);
  CFRelease(services);
  CFRelease(client);
  expectBalanced();
}

TEST_F(StandIn, MatchingSelectsTemperatureSensorsByUsagePageAndUsage) {
  // Stores both numbers as the given CFNumber type; a null pointer leaves that key out, which is
  // how the "page only" case drops the usage.
  auto withNumbers = [](CFNumberType type, const void* page, const void* usage) {
    CFMutableDictionaryRef dictionary =
        CFDictionaryCreateMutable(nullptr, 2, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
    for (auto [key, value] : {std::pair{CFSTR("PrimaryUsagePage"), page}, std::pair{CFSTR("PrimaryUsage"), usage}}) {
      if (value != nullptr) {
        CFNumberRef number = CFNumberCreate(nullptr, type, value);
        CFDictionarySetValue(dictionary, key, number);
        CFRelease(number);
      }
    }
    return dictionary;
  };
  const std::int64_t page = 0xFF00;
  const std::int64_t temperature = 5;
  const std::int64_t other = 6;
  const double pageReal = 65280.0;
  const double temperatureReal = 5.0;
  const double fraction = 5.5;
  struct Case {
    const char* name;
    CFMutableDictionaryRef selection;  // null: no matching set
    bool seesSensors;
  };
  // Whole doubles 65280.0 and 5.0 match like the integers 0xFF00 and 5, while usage 6, a
  // fractional 5.5, a missing usage or no matching at all gives an empty list rather than null.
  const std::vector<Case> cases = {
      {"64-bit integers", withNumbers(kCFNumberSInt64Type, &page, &temperature), true},
      {"whole doubles", withNumbers(kCFNumberDoubleType, &pageReal, &temperatureReal), true},
      {"another usage", withNumbers(kCFNumberSInt64Type, &page, &other), false},
      {"a fractional usage", withNumbers(kCFNumberDoubleType, &pageReal, &fraction), false},
      {"page only", withNumbers(kCFNumberSInt64Type, &page, nullptr), false},
      {"no matching", nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IOHIDEventSystemClientRef client = IOHIDEventSystemClientCreate(kCFAllocatorDefault);
    if (c.selection != nullptr) {
      IOHIDEventSystemClientSetMatching(client, c.selection);
      // Each dictionary was built with the case table and is released here right after setting,
      // which works because the client holds its own reference.
      CFRelease(c.selection);
    }
    CFArrayRef services = IOHIDEventSystemClientCopyServices(client);
    ASSERT_NE(services, nullptr);
    EXPECT_EQ(CFArrayGetCount(services) > 0, c.seesSensors);
    CFRelease(services);
    CFRelease(client);
  }
  expectBalanced();
}

TEST_F(HIDClient, ServicesCarryTheirProductAndTemperatureAsFreshCopies) {
  // Five services covering a text, numeric or absent product with a present or absent temperature;
  // the indices used below follow this order.
  mac->setHIDServices(std::vector<standin::HIDService>{
      {std::string("PMU tdie1"), 45.5},
      {std::string("NAND CH0 temp"), 38.0},
      {standin::Number{7}, 50.0},
      {std::string("PMU tdie2"), std::nullopt},
      {std::nullopt, 61.25},
  });
  // Each call gives a new array the caller owns; counting from the fixture's reset, the live
  // objects are only what this call made.
  CFArrayRef services = IOHIDEventSystemClientCopyServices(client);
  ASSERT_NE(services, nullptr);
  ASSERT_EQ(CFArrayGetCount(services), 5);
  EXPECT_EQ(standin::liveObjectCount(), 6U);  // the array and the five services it holds

  auto service = [&](CFIndex i) {
    // Array elements come back as const void*, so the const is cast away to get the service
    // reference type.
    return static_cast<IOHIDServiceClientRef>(const_cast<void*>(CFArrayGetValueAtIndex(services, i)));
  };
  // Copy calls return a new reference the test must release, which is why name and event are
  // released below.
  CFTypeRef name = IOHIDServiceClientCopyProperty(service(0), CFSTR("Product"));
  ASSERT_EQ(CFGetTypeID(name), CFStringGetTypeID());
  EXPECT_TRUE(CFEqual(name, CFSTR("PMU tdie1")));
  IOHIDEventRef event = IOHIDServiceClientCopyEvent(service(0), kTemperatureEvent, 0, 0);
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(IOHIDEventGetFloatValue(event, kTemperatureLevel), 45.5);
  EXPECT_EQ(IOHIDEventGetFloatValue(event, 0x10000), 0.0);  // another field of the event
  EXPECT_EQ(IOHIDServiceClientCopyEvent(service(0), 14, 0, 0), nullptr);
  CFRelease(event);
  CFRelease(name);

  // A numeric product stays a CFNumber; nothing converts it to text.
  CFTypeRef number = IOHIDServiceClientCopyProperty(service(2), CFSTR("Product"));
  EXPECT_EQ(CFGetTypeID(number), CFNumberGetTypeID());
  CFRelease(number);
  EXPECT_EQ(IOHIDServiceClientCopyProperty(service(0), CFSTR("Manufacturer")), nullptr);
  // Service 3 has no temperature, so there is no event; service 4 has no product, so there is no
  // property.
  EXPECT_EQ(IOHIDServiceClientCopyEvent(service(3), kTemperatureEvent, 0, 0), nullptr);
  EXPECT_EQ(IOHIDServiceClientCopyProperty(service(4), CFSTR("Product")), nullptr);

  CFRelease(services);
  expectBalanced();
}

TEST_F(HIDClient, NoListAndAnEmptyListAreDistinct) {
  mac->inject(nimsim::FaultKind::noHIDList);
  // noHIDList makes the call return null, whereas noHIDServices gives a real, empty array that
  // still has to be released.
  EXPECT_EQ(IOHIDEventSystemClientCopyServices(client), nullptr);
  mac->clearFaults();
  mac->inject(nimsim::FaultKind::noHIDServices);
  CFArrayRef services = IOHIDEventSystemClientCopyServices(client);
  ASSERT_NE(services, nullptr);
  EXPECT_EQ(CFArrayGetCount(services), 0);
  CFRelease(services);
  expectBalanced();
}

TEST_F(HIDClient, PinnedTemperatureReachesEveryDieSensor) {
  // Sets the reading reported by every die sensor, meaning every service whose product starts with
  // "PMU tdie".
  mac->setTemperature(66.0);
  CFArrayRef services = IOHIDEventSystemClientCopyServices(client);
  int dies = 0;
  for (CFIndex i = 0; i < CFArrayGetCount(services); ++i) {
    auto* service = static_cast<IOHIDServiceClientRef>(const_cast<void*>(CFArrayGetValueAtIndex(services, i)));
    CFTypeRef name = IOHIDServiceClientCopyProperty(service, CFSTR("Product"));
    // Missing or non-string products, and strings whose C pointer comes back null, leave text null
    // and are skipped.
    const char* text = name != nullptr && CFGetTypeID(name) == CFStringGetTypeID()
                           ? CFStringGetCStringPtr(static_cast<CFStringRef>(name), kCFStringEncodingUTF8)
                           : nullptr;
    if (text != nullptr && std::string(text).starts_with("PMU tdie")) {
      IOHIDEventRef event = IOHIDServiceClientCopyEvent(service, kTemperatureEvent, 0, 0);
      EXPECT_EQ(IOHIDEventGetFloatValue(event, kTemperatureLevel), 66.0);
      CFRelease(event);
      ++dies;
    }
    // Only a non-null property was copied, so only that one is released.
    if (name != nullptr) {
      CFRelease(name);
    }
  }
  CFRelease(services);
  // The test needs at least two die sensors in the default list, so a default with fewer fails
  // here as well.
  EXPECT_GE(dies, 2);
  expectBalanced();
}

TEST_F(StandIn, PowerSnapshotOwnsItsProvidingType) {
  struct Case {
    nimsim::Power power;
    const char* expected;  // null: no snapshot
  };
  const std::vector<Case> cases = {
      {nimsim::Power::ac, "AC Power"}, {nimsim::Power::battery, "Battery Power"}, {nimsim::Power::none, nullptr}};
  for (const Case& c : cases) {
    mac->setPower(c.power);
    CFTypeRef snapshot = IOPSCopyPowerSourcesInfo();
    // Power::none gives no snapshot at all, so there is nothing to release and the type checks are
    // skipped.
    if (c.expected == nullptr) {
      EXPECT_EQ(snapshot, nullptr);
      continue;
    }
    ASSERT_NE(snapshot, nullptr);
    CFStringRef type = IOPSGetProvidingPowerSourceType(snapshot);
    ASSERT_NE(type, nullptr);
    EXPECT_STREQ(CFStringGetCStringPtr(type, kCFStringEncodingUTF8), c.expected);
    EXPECT_EQ(CFGetRetainCount(type), 1);  // a Get: the caller holds no reference of its own
    CFRelease(snapshot);
    EXPECT_EQ(CFGetTypeID(type), 0U);  // gone with the snapshot
    EXPECT_EQ(standin::deadUseCount(), 1U);
    // The check on the ended string is the one dead use; resetting clears it, so the next case
    // starts at zero and expectBalanced at the end sees none.
    standin::resetInspection();
  }
  // With no providing type the snapshot still exists, but the Get returns null.
  mac->setProvidingType(std::nullopt);
  CFTypeRef untyped = IOPSCopyPowerSourcesInfo();
  ASSERT_NE(untyped, nullptr);
  EXPECT_EQ(IOPSGetProvidingPowerSourceType(untyped), nullptr);
  CFRelease(untyped);
  // This fault stops the snapshot altogether.
  mac->inject(nimsim::FaultKind::noPowerSnapshot);
  EXPECT_EQ(IOPSCopyPowerSourcesInfo(), nullptr);
  expectBalanced();
}

}  // namespace
