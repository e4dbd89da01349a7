// Every injected fault shows as the failure it stands for, only where it is aimed, and clearFaults
// undoes it; fault names parse as the command line gives them.
#include <gtest/gtest.h>

#include <IOKit/IOKitLib.h>

#include <cmath>
#include <functional>

#include "Library/SimulatedMac.hpp"
#include "SmcTalk.hpp"

using namespace simtest;
using nimsim::FaultKind;

namespace {

// Each FaultCase pairs a fault to inject with a predicate that is true only while the fault's
// failure can be seen through the simulated SMC, IOKit services, HID list, power snapshot or idle
// property. The first test injects each fault into a fresh SimulatedMac, checks the predicate,
// clears the faults, and then expects the predicate to be false both on that mac and on a
// never-faulted one. A predicate that does not depend on the fault therefore fails the test. The
// second test checks parseFault's "name" or "name:key" syntax against the names the command line
// uses.
struct FaultCase {
  const char* name;
  nimsim::Fault fault;
  // True when the fault's effect shows; checked with the fault and again after clearFaults.
  std::function<bool(nimsim::SimulatedMac&)> shows;
};

// The results of the two writes are ignored, so only the mode read back after them decides whether
// the fan counts as held.
bool holdFan(nimsim::SimulatedMac& mac, const std::string& fan) {
  writeKey(mac, "Ftst", {1});
  writeKey(mac, "F" + fan + "Md", {1});
  return readKey(mac, "F" + fan + "Md") == std::vector<std::uint8_t>{1};
}

// The cases are built once, in a function-local static, and reused by every test run.
const std::vector<FaultCase>& faultCases() {
  static const std::vector<FaultCase> cases = {
      {"missing key",
       {FaultKind::missingKey, "F0Md"},
       [](auto& mac) { return !readKey(mac, "F0Md") && readKey(mac, "F1Md"); }},
      {"wrong key size",
       {FaultKind::wrongKeySize, "F0Md"},
       [](auto& mac) { return call(mac, request("F0Md", kInfo)).size() == 2 && !writeKey(mac, "F0Md", {1}); }},
      {"kernel error everywhere",
       {FaultKind::kernelError, ""},
       [](auto& mac) { return call(mac, request("FNum", kInfo)).status != kIOReturnSuccess; }},
      {"kernel error on one key",
       {FaultKind::kernelError, "F0Ac"},
       [](auto& mac) {
         // The aimed key fails while the same key on the other fan still succeeds.
         return call(mac, request("F0Ac", kInfo)).status != kIOReturnSuccess &&
                call(mac, request("F1Ac", kInfo)).status == kIOReturnSuccess;
       }},
      {"result byte",
       {FaultKind::resultByte, "Ftst"},
       [](auto& mac) {
         // The kernel call succeeds, and the failure shows only in the nonzero result byte of the
         // reply.
         Answer answer = call(mac, request("Ftst", kInfo));
         return answer.status == kIOReturnSuccess && answer.result() != 0;
       }},
      {"mode never takes",
       {FaultKind::modeNeverTakes, ""},
       [](auto& mac) { return writeKey(mac, "Ftst", {1}) && writeKey(mac, "F0Md", {1}) && !holdFan(mac, "0"); }},
      {"mode never takes on one fan",
       {FaultKind::modeNeverTakes, "F1Md"},
       [](auto& mac) { return holdFan(mac, "0") && !holdFan(mac, "1"); }},
      {"target refused",
       {FaultKind::targetRefused, ""},
       [](auto& mac) { return holdFan(mac, "1") && !writeKey(mac, "F1Tg", floatBytes(3000)); }},
      {"nan speeds",
       {FaultKind::nanSpeeds, ""},
       [](auto& mac) { return std::isnan(*readFloat(mac, "F0Ac")) && std::isnan(*readFloat(mac, "F1Tg")); }},
      {"no fans",
       {FaultKind::noFans, ""},
       [](auto& mac) { return readKey(mac, "FNum") == std::vector<std::uint8_t>{0}; }},
      {"no AppleSMC",
       {FaultKind::noSMCService, ""},
       [](auto& mac) { return !mac.hasService("AppleSMC") && mac.openUserClient("AppleSMC", 0) != kIOReturnSuccess; }},
      {"open refused",
       {FaultKind::smcOpenRefused, ""},
       [](auto& mac) { return mac.hasService("AppleSMC") && mac.openUserClient("AppleSMC", 0) != kIOReturnSuccess; }},
      {"no HID services",
       {FaultKind::noHIDServices, ""},
       [](auto& mac) {
         // The list exists but is empty, which is distinct from "no HID list", where no list is
         // returned at all.
         auto list = mac.hidServices(0xFF00, 5);
         return list && list->empty();
       }},
      {"no HID list", {FaultKind::noHIDList, ""}, [](auto& mac) { return !mac.hidServices(0xFF00, 5); }},
      {"no power snapshot", {FaultKind::noPowerSnapshot, ""}, [](auto& mac) { return !mac.powerSnapshot(); }},
      {"no idle service",
       {FaultKind::noIdleService, ""},
       [](auto& mac) { return !mac.hasService("IOHIDSystem") && !mac.registryProperty("IOHIDSystem", "HIDIdleTime"); }},
      {"no idle property",
       {FaultKind::noIdleProperty, ""},
       [](auto& mac) { return mac.hasService("IOHIDSystem") && !mac.registryProperty("IOHIDSystem", "HIDIdleTime"); }},
  };
  return cases;
}

TEST(SimulatedMacFaults, EachFaultShowsAndClearFaultsUndoesIt) {
  for (const FaultCase& c : faultCases()) {
    SCOPED_TRACE(c.name);
    nimsim::SimulatedMac mac;
    // The client is opened before injecting, so the SMC predicates test the fault rather than a
    // closed client.
    ASSERT_EQ(mac.openUserClient("AppleSMC", 0), kIOReturnSuccess);
    mac.inject(c.fault);
    EXPECT_TRUE(c.shows(mac));
    mac.clearFaults();
    // A separate, never-faulted mac shows that the predicate is false without the fault, so a
    // false result after clearFaults means the fault was really undone.
    nimsim::SimulatedMac healthy;
    ASSERT_EQ(healthy.openUserClient("AppleSMC", 0), kIOReturnSuccess);
    EXPECT_FALSE(c.shows(mac));
    EXPECT_FALSE(c.shows(healthy));
  }
}

TEST(SimulatedMacFaults, NamesParseAsTheCommandLineGivesThem) {
  struct Case {
    std::string text;
    std::optional<nimsim::Fault> expected;
  };
  const std::vector<Case> cases = {
      {"missing-key:F0Md", nimsim::Fault{FaultKind::missingKey, "F0Md"}},
      {"kernel-error", nimsim::Fault{FaultKind::kernelError, ""}},
      {"kernel-error:FNum", nimsim::Fault{FaultKind::kernelError, "FNum"}},
      {"mode-never-takes", nimsim::Fault{FaultKind::modeNeverTakes, ""}},
      {"no-idle-property", nimsim::Fault{FaultKind::noIdleProperty, ""}},
      {"missing-key", std::nullopt},          // needs a key
      {"no-fans:F0Ac", std::nullopt},         // takes none
      {"missing-key:", std::nullopt},         // empty key
      {"missing-key:F0 d", std::nullopt},     // not a key
      {"result-byte:TOOLONG", std::nullopt},  // longer than a key
      {"No-Fans", std::nullopt},              // names are exact
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(nimsim::parseFault(c.text), c.expected) << c.text;
  }
  EXPECT_NE(nimsim::faultHelp().find("no-idle-property"), std::string::npos);
}

}  // namespace
