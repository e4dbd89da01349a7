// The sensor readings through the stand-in's platform calls against the simulated Mac: the values they
// give, that every copied object is released exactly once, and that the HID client is made only once.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <standin/Inspect.hpp>
#include <standin/Machine.hpp>

#include "Library/SimulatedMac.hpp"
#include "Shared/Sensors/Sensors.hpp"

namespace nimbrel::Sensors {
namespace {

using nimsim::FaultKind;
using standin::HIDService;

// Forwards to the simulated Mac and records each request for the HID service list.
class RecordingMachine final : public standin::Machine {
 public:
  explicit RecordingMachine(std::shared_ptr<nimsim::SimulatedMac> mac) : mac_(std::move(mac)) {}

  bool hasService(std::string_view className) override { return mac_->hasService(className); }
  int openUserClient(std::string_view className, std::uint32_t type) override {
    return mac_->openUserClient(className, type);
  }
  int callStructMethod(std::uint32_t selector, const std::uint8_t* input, std::size_t inputSize, std::uint8_t* output,
                       std::size_t* outputSize) override {
    return mac_->callStructMethod(selector, input, inputSize, output, outputSize);
  }
  void closeUserClient() override { mac_->closeUserClient(); }
  std::optional<std::vector<HIDService>> hidServices(std::int64_t page, std::int64_t usage) override {
    serviceRequests.emplace_back(page, usage);
    return mac_->hidServices(page, usage);
  }
  std::optional<standin::PowerSnapshot> powerSnapshot() override { return mac_->powerSnapshot(); }
  std::optional<standin::PropertyValue> registryProperty(std::string_view className, std::string_view key) override {
    return mac_->registryProperty(className, key);
  }

  std::vector<std::pair<std::int64_t, std::int64_t>> serviceRequests;

 private:
  std::shared_ptr<nimsim::SimulatedMac> mac_;
};

class PlatformReadings : public ::testing::Test {
 protected:
  void SetUp() override { fresh(); }

  void fresh() {
    mac_ = std::make_shared<nimsim::SimulatedMac>();
    machine_ = std::make_shared<RecordingMachine>(mac_);
    standin::installMachine(machine_);
    standin::resetInspection();
  }

  // Nothing copied is left alive, nothing was released twice or used after its release.
  static void expectEverythingReleasedOnce() {
    EXPECT_EQ(standin::liveObjectCount(), 0u);
    EXPECT_EQ(standin::liveHandleCount(), 0u);
    EXPECT_EQ(standin::overReleaseCount(), 0u);
    EXPECT_EQ(standin::handleOverReleaseCount(), 0u);
    EXPECT_EQ(standin::deadUseCount(), 0u);
  }

  std::shared_ptr<nimsim::SimulatedMac> mac_;
  std::shared_ptr<RecordingMachine> machine_;
};

TEST_F(PlatformReadings, ChipTemperatureIsTheHottestPlausibleDieSensor) {
  struct Case {
    std::string name;
    std::optional<std::vector<HIDService>> services;
    std::optional<double> expected;
  };
  const std::vector<Case> cases = {
      {"die sensors among others",
       std::vector<HIDService>{{std::string("PMU tdie1"), 45.5},
                               {std::string("NAND CH0 temp"), 99.0},
                               {std::string("PMU tdie2"), 61.25},
                               {std::string("PMU tdie3"), 200.0}},
       61.25},
      {"a product that is a number, and a die sensor without an event",
       std::vector<HIDService>{{standin::Number{1}, 90.0},
                               {std::string("PMU tdie1"), std::nullopt},
                               {std::nullopt, 95.0},
                               {std::string("PMU tdie4"), 38.0}},
       38.0},
      {"no die sensor", std::vector<HIDService>{{std::string("pmu TDIE1"), 50.0}}, std::nullopt},
      {"empty list", std::vector<HIDService>{}, std::nullopt},
      {"no list", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    mac_->setHIDServices(c.services);
    EXPECT_EQ(chipTemperature(), c.expected);
  }
}

TEST_F(PlatformReadings, HIDClientIsMadeOnceAndMatchesTemperatureSensors) {
  mac_->setHIDServices(std::vector<HIDService>{{std::string("PMU tdie1"), 52.0}});
  chipTemperature();
  // What the first reading leaves alive is the client with its matching (none when an earlier test in
  // this process made the client already); later readings add nothing to it.
  const std::size_t liveAfterFirst = standin::liveObjectCount();
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(chipTemperature(), 52.0);
  }
  EXPECT_EQ(standin::liveObjectCount(), liveAfterFirst);
  // One client for the process (only Sensors makes them in this test program): made by the first
  // reading ever, perhaps an earlier test's, and never again.
  EXPECT_EQ(standin::hidClientsCreated(), 1U);
  EXPECT_EQ(standin::overReleaseCount(), 0u);
  EXPECT_EQ(standin::deadUseCount(), 0u);
  // Each reading asks for the list anew, always through the vendor page's temperature usage.
  EXPECT_EQ(machine_->serviceRequests,
            (std::vector<std::pair<std::int64_t, std::int64_t>>(5, std::pair<std::int64_t, std::int64_t>{0xFF00, 5})));
}

TEST_F(PlatformReadings, ChipTemperatureReleasesEveryCopy) {
  // Make sure the client exists before counting, so that only this reading's copies are counted.
  chipTemperature();
  mac_->setHIDServices(std::vector<HIDService>{{std::string("PMU tdie1"), 45.5},
                                               {standin::Number{3}, 50.0},
                                               {std::string("Other"), 70.0},
                                               {std::string("PMU tdie2"), std::nullopt},
                                               {std::string("PMU tdie3"), 61.25}});
  standin::resetInspection();
  EXPECT_EQ(chipTemperature(), 61.25);
  expectEverythingReleasedOnce();
}

TEST_F(PlatformReadings, OnlyExactlyACPowerCounts) {
  struct Case {
    std::string name;
    std::function<void(nimsim::SimulatedMac&)> arrange;
    bool onAC;
  };
  const std::vector<Case> cases = {
      {"AC", [](auto& mac) { mac.setPower(nimsim::Power::ac); }, true},
      {"battery", [](auto& mac) { mac.setPower(nimsim::Power::battery); }, false},
      {"another case", [](auto& mac) { mac.setProvidingType("ac power"); }, false},
      {"no providing type", [](auto& mac) { mac.setProvidingType(std::nullopt); }, false},
      {"no snapshot", [](auto& mac) { mac.inject(FaultKind::noPowerSnapshot); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    c.arrange(*mac_);
    EXPECT_EQ(onACPower(), c.onAC);
    expectEverythingReleasedOnce();
  }
}

TEST_F(PlatformReadings, IdleSecondsFromTheRegistryInEveryForm) {
  using Bytes = std::vector<std::uint8_t>;
  struct Case {
    std::string name;
    std::function<void(nimsim::SimulatedMac&)> arrange;
    double seconds;
  };
  const std::vector<Case> cases = {
      {"number",
       [](auto& mac) {
         mac.setIdleFormat(nimsim::IdleFormat::number);
         mac.setIdleSeconds(90);
       },
       90},
      {"8 bytes",
       [](auto& mac) {
         mac.setIdleProperty(Bytes{0x00, 0x94, 0x35, 0x77, 0x00, 0x00, 0x00, 0x00});
       },
       2},
      {"16 bytes",
       [](auto& mac) {
         mac.setIdleProperty(Bytes{0x00, 0x5E, 0xD0, 0xB2, 0, 0, 0, 0, 9, 9, 9, 9, 9, 9, 9, 9});
       },
       3},
      {"7 bytes",
       [](auto& mac) {
         mac.setIdleProperty(Bytes{0x00, 0x94, 0x35, 0x77, 0x00, 0x00, 0x00});
       },
       0},
      {"text", [](auto& mac) { mac.setIdleProperty(std::string("90000000000")); }, 0},
      {"no property", [](auto& mac) { mac.inject(FaultKind::noIdleProperty); }, 0},
      {"no service", [](auto& mac) { mac.inject(FaultKind::noIdleService); }, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    c.arrange(*mac_);
    EXPECT_DOUBLE_EQ(idleSeconds(), c.seconds);
    // The service is released and the consumed matching dictionary is not released a second time.
    expectEverythingReleasedOnce();
  }
}

}  // namespace
}  // namespace nimbrel::Sensors
