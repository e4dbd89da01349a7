// The simulated Mac's readings outside the SMC: chip temperature and its HID services, the power
// source and the idle time, all moving with the manual clock.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstring>
#include <limits>

#include "Library/SimulatedMac.hpp"
#include "SmcTalk.hpp"

using namespace std::chrono_literals;

namespace {

// Covers the parts of SimulatedMac outside the SMC keys: HID temperature services on page kPage
// with usage kTemperature, a chip temperature that can be pinned or left to a model driven by load
// and fan speed, the power snapshot's providing type, the HIDIdleTime registry property and the
// JSON state document. Readings change only when advance moves the manual clock. Setters can
// replace a served value with an arbitrary one, and restore or nullopt forms switch back to the
// model or to an absent value. Die readings are picked out by product name.
constexpr std::int64_t kPage = 0xFF00;
constexpr std::int64_t kTemperature = 5;

// An absent service list yields no readings rather than a failure.
std::vector<double> dieReadings(nimsim::SimulatedMac& mac) {
  std::vector<double> readings;
  const auto services = mac.hidServices(kPage, kTemperature);
  if (!services) {
    return readings;
  }
  for (const standin::HIDService& service : *services) {
    const auto* name = service.product ? std::get_if<std::string>(&*service.product) : nullptr;
    if (name != nullptr && name->starts_with("PMU tdie") && service.temperature) {
      readings.push_back(*service.temperature);
    }
  }
  return readings;
}

TEST(SimulatedMacModel, ListsDieSensorsAmongOtherTemperatureServices) {
  nimsim::SimulatedMac mac;
  auto services = mac.hidServices(kPage, kTemperature);
  ASSERT_TRUE(services);
  EXPECT_GE(dieReadings(mac).size(), 2U);
  // The list must hold more services than die sensors, so the name filter in dieReadings is really
  // exercised.
  EXPECT_GT(services->size(), dieReadings(mac).size());
  // Another usage or another page gives an empty list, not an absent one.
  EXPECT_EQ(mac.hidServices(0xFF00, 6), std::vector<standin::HIDService>{});
  EXPECT_EQ(mac.hidServices(1, 5), std::vector<standin::HIDService>{});
}

TEST(SimulatedMacModel, PinnedTemperatureSetsEveryDieReadingAndLoadUnpins) {
  nimsim::SimulatedMac mac;
  mac.setTemperature(72.5);
  mac.advance(60s);
  for (double reading : dieReadings(mac)) {
    // After 60 s of clock, every die sensor still reads exactly the pinned value.
    EXPECT_EQ(reading, 72.5);
  }
  EXPECT_EQ(mac.chipTemperature(), 72.5);
  // Setting a load releases the pin, and with load 0 the model cools the chip below 60 within 120
  // s.
  mac.setLoad(0);
  mac.advance(120s);
  EXPECT_LT(mac.chipTemperature(), 60);
}

TEST(SimulatedMacModel, TemperatureRisesWithLoadAndFallsWithFanSpeed) {
  struct Case {
    double load;
    double fanRPM;  // none below 0: the system's control
  };
  // Each case uses a fresh mac. Fans are put in manual mode and given the target only when fanRPM
  // is positive, and 300 s of clock lets the temperature settle.
  auto settle = [](Case c) {
    nimsim::SimulatedMac mac;
    EXPECT_EQ(mac.openUserClient("AppleSMC", 0), 0);
    mac.setLoad(c.load);
    if (c.fanRPM > 0) {
      simtest::writeKey(mac, "Ftst", {1});
      for (const std::string fan : {"0", "1"}) {
        simtest::writeKey(mac, "F" + fan + "Md", {1});
        simtest::writeKey(mac, "F" + fan + "Tg", simtest::floatBytes(static_cast<float>(c.fanRPM)));
      }
    }
    mac.advance(300s);
    return mac.chipTemperature();
  };
  const double idle = settle({0.0, 1200});
  const double busySlow = settle({1.0, 1200});
  const double busyFast = settle({1.0, 6000});
  // Full load at 1200 RPM must run more than 20 degrees hotter than idle, and 6000 RPM must pull
  // it more than 5 degrees back down while staying in a plausible range.
  EXPECT_GT(busySlow, idle + 20);
  EXPECT_LT(busyFast, busySlow - 5);
  EXPECT_GT(busyFast, 0);
  EXPECT_LT(busySlow, 130);
}

TEST(SimulatedMacModel, ReplacedHIDListIsServedAsGiven) {
  nimsim::SimulatedMac mac;
  // The first entry has a numeric product and the second a die name but no temperature, so the
  // list comes back exactly as given even though dieReadings would skip both entries.
  std::vector<standin::HIDService> list = {{standin::Number{3}, 50.0}, {std::string("PMU tdie9"), std::nullopt}};
  mac.setHIDServices(list);
  EXPECT_EQ(mac.hidServices(kPage, kTemperature), list);
  mac.setHIDServices(std::nullopt);
  EXPECT_EQ(mac.hidServices(kPage, kTemperature), std::nullopt);
  // Restoring brings back the model's own list, with die sensors in it.
  mac.restoreHIDServices();
  EXPECT_FALSE(dieReadings(mac).empty());
}

TEST(SimulatedMacModel, PowerSourceReportsItsProvidingType) {
  struct Case {
    nimsim::Power power;
    std::optional<standin::PowerSnapshot> expected;
  };
  const std::vector<Case> cases = {
      {nimsim::Power::ac, standin::PowerSnapshot{"AC Power"}},
      {nimsim::Power::battery, standin::PowerSnapshot{"Battery Power"}},
      {nimsim::Power::none, std::nullopt},
  };
  nimsim::SimulatedMac mac;
  for (const Case& c : cases) {
    mac.setPower(c.power);
    EXPECT_EQ(mac.powerSnapshot(), c.expected);
  }
  // The string is served verbatim, so its case is not normalised. A null providing type still
  // gives a snapshot, just without a type, which differs from Power::none.
  mac.setProvidingType(std::string("ac power"));
  EXPECT_EQ(mac.powerSnapshot(), standin::PowerSnapshot{"ac power"});
  mac.setProvidingType(std::nullopt);
  EXPECT_EQ(mac.powerSnapshot(), standin::PowerSnapshot{std::nullopt});
}

TEST(SimulatedMacModel, IdleTimeGrowsWithTheClockInEitherFormat) {
  nimsim::SimulatedMac mac;
  mac.setIdleSeconds(88);
  mac.advance(2s);
  // 88 s plus 2 s of clock gives 90 s, served as a number scaled by 1e9.
  EXPECT_EQ(mac.registryProperty("IOHIDSystem", "HIDIdleTime"), standin::PropertyValue(standin::Number{90e9}));
  mac.setIdleFormat(nimsim::IdleFormat::bytes);
  const standin::Bytes expected = {0x00, 0x04, 0x6B, 0xF4, 0x14, 0x00, 0x00, 0x00};  // 90e9 little-endian
  EXPECT_EQ(mac.registryProperty("IOHIDSystem", "HIDIdleTime"), standin::PropertyValue(expected));
  // Only the IOHIDSystem service's HIDIdleTime property answers; other names on either side give
  // nothing.
  EXPECT_EQ(mac.registryProperty("IOHIDSystem", "Other"), std::nullopt);
  EXPECT_EQ(mac.registryProperty("IOService", "HIDIdleTime"), std::nullopt);
  // An overriding property value is served as set, even a 7-byte one.
  mac.setIdleProperty(standin::PropertyValue(standin::Bytes(7, 1)));
  EXPECT_EQ(mac.registryProperty("IOHIDSystem", "HIDIdleTime"), standin::PropertyValue(standin::Bytes(7, 1)));
}

TEST(SimulatedMacModel, StateDocumentCarriesEveryMember) {
  nimsim::SimulatedMac mac;
  mac.setPower(nimsim::Power::battery);
  mac.setTemperature(61);
  ASSERT_EQ(mac.openUserClient("AppleSMC", 0), 0);
  simtest::writeKey(mac, "Ftst", {1});
  simtest::writeKey(mac, "F0Md", {1});
  // A NaN target is accepted by the write, which puts a non-finite value into the state document.
  ASSERT_TRUE(simtest::writeKey(mac, "F0Tg", simtest::floatBytes(std::numeric_limits<float>::quiet_NaN())));
  const auto document = nlohmann::json::parse(mac.stateJson(), nullptr, false);
  ASSERT_FALSE(document.is_discarded());
  ASSERT_EQ(document["fans"].size(), 2U);
  EXPECT_TRUE(document["fans"][0]["target"].is_null());  // NaN has no JSON form
  EXPECT_EQ(document["fans"][0]["mode"], 1);
  EXPECT_EQ(document["fans"][0]["min"], 1200.0);
  EXPECT_EQ(document["fans"][1]["mode"], 0);
  EXPECT_EQ(document["ftst"], 1);
  EXPECT_EQ(document["chipTemp"], 61.0);
  EXPECT_EQ(document["power"], "battery");
  EXPECT_TRUE(document["idleSeconds"].is_number());
  // The three key writes above each count as one exchange; opening the client does not count.
  EXPECT_EQ(document["exchanges"], 3);
}

}  // namespace
