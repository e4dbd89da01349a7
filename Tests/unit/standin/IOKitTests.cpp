// The stand-in's IOKit: a lookup consumes its matching dictionary, handles are released once, the
// user client forwards struct calls only while open, and registry properties arrive as CF values.
#include <IOKit/IOKitLib.h>
#include <standin/SocketMachine.hpp>
#include <standin/Wire.hpp>

#include <array>

#include "StandInFixture.hpp"

namespace {

using standintest::StandIn;

// Fills an 80-byte request: the key's four characters go into bytes 0 to 3 in reverse, so "FNum"
// puts 'm' at 0 and 'F' at 3; byte 42 is set to 9 and every other byte stays zero.
std::array<std::uint8_t, 80> infoRequest(const char* key) {
  std::array<std::uint8_t, 80> block{};
  for (std::size_t i = 0; i < 4; ++i) {
    block[3 - i] = static_cast<std::uint8_t>(key[i]);
  }
  block[42] = 9;
  return block;
}

// Returns the open connection, or 0 when the open fails; the service handle is released either
// way, and the connection keeps working without it, as the struct-call test shows.
io_connect_t openSMC() {
  io_service_t service = IOServiceGetMatchingService(kIOMainPortDefault, IOServiceMatching("AppleSMC"));
  io_connect_t connection = 0;
  const kern_return_t status = IOServiceOpen(service, mach_task_self(), 0, &connection);
  IOObjectRelease(service);
  return status == kIOReturnSuccess ? connection : 0;
}

TEST_F(StandIn, LookupConsumesTheMatchingDictionarySoAnotherReleaseIsAnOverRelease) {
  CFMutableDictionaryRef matching = IOServiceMatching("AppleSMC");
  EXPECT_EQ(standin::liveObjectCount(), 2U);  // the dictionary and its class-name value
  // The lookup takes ownership of the matching dictionary, so the dictionary and its value have
  // ended by the next check.
  io_service_t service = IOServiceGetMatchingService(kIOMainPortDefault, matching);
  ASSERT_NE(service, 0U);
  EXPECT_EQ(standin::liveObjectCount(), 0U);
  EXPECT_EQ(standin::liveHandleCount(), 1U);
  // This release is one too many; no expectBalanced follows because the over-release is what is
  // being checked.
  CFRelease(matching);
  EXPECT_EQ(standin::overReleaseCount(), 1U);
  EXPECT_EQ(IOObjectRelease(service), kIOReturnSuccess);
  EXPECT_EQ(standin::liveHandleCount(), 0U);
}

TEST_F(StandIn, LookupOfAMissingServiceGivesZeroAndStillConsumesTheDictionary) {
  struct Case {
    const char* className;
    nimsim::FaultKind fault;
  };
  const std::vector<Case> cases = {{"AppleSMC", nimsim::FaultKind::noSMCService},
                                   {"IOHIDSystem", nimsim::FaultKind::noIdleService}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.className);
    // Clears the previous case's fault so only this one is active.
    mac->clearFaults();
    mac->inject(c.fault);
    // The dictionary is never released here; the lookup consumes it even when it returns 0, which
    // expectBalanced below confirms.
    EXPECT_EQ(IOServiceGetMatchingService(kIOMainPortDefault, IOServiceMatching(c.className)), 0U);
  }
  // A class the simulated Mac does not serve gives 0 without any fault.
  EXPECT_EQ(IOServiceGetMatchingService(kIOMainPortDefault, IOServiceMatching("IOPlatformExpertDevice")), 0U);
  expectBalanced();
}

TEST_F(StandIn, AHandleReleasedTwiceIsCounted) {
  io_service_t service = IOServiceGetMatchingService(kIOMainPortDefault, IOServiceMatching("IOHIDSystem"));
  ASSERT_NE(service, 0U);
  EXPECT_EQ(IOObjectRelease(service), kIOReturnSuccess);
  EXPECT_NE(IOObjectRelease(service), kIOReturnSuccess);
  // Releasing handle 0 also fails and is counted, making two with the double release above.
  EXPECT_NE(IOObjectRelease(0), kIOReturnSuccess);
  EXPECT_EQ(standin::handleOverReleaseCount(), 2U);
}

TEST_F(StandIn, StructCallsReachTheSMCOnlyWhileTheConnectionIsOpen) {
  io_connect_t connection = openSMC();
  ASSERT_NE(connection, 0U);
  EXPECT_TRUE(mac->userClientOpen());
  auto request = infoRequest("FNum");
  std::array<std::uint8_t, 80> reply{};
  // replySize goes both ways: it gives the buffer size and receives the reply size, so it is reset
  // before the second call.
  std::size_t replySize = reply.size();
  ASSERT_EQ(IOConnectCallStructMethod(connection, 2, request.data(), 80, reply.data(), &replySize), kIOReturnSuccess);
  EXPECT_EQ(reply[28], 1);  // FNum holds one byte
  EXPECT_EQ(reply[40], 0);
  EXPECT_EQ(replySize, 80U);
  EXPECT_EQ(IOServiceClose(connection), kIOReturnSuccess);
  EXPECT_FALSE(mac->userClientOpen());
  replySize = reply.size();
  // After the close the call fails without reaching the simulated Mac, which is why the exchange
  // count stays at 1.
  EXPECT_NE(IOConnectCallStructMethod(connection, 2, request.data(), 80, reply.data(), &replySize), kIOReturnSuccess);
  // A second close is counted as a handle over-release.
  EXPECT_NE(IOServiceClose(connection), kIOReturnSuccess);
  EXPECT_EQ(standin::handleOverReleaseCount(), 1U);
  EXPECT_EQ(mac->exchangeCount(), 1U);
  EXPECT_EQ(standin::liveObjectCount(), 0U);
  EXPECT_EQ(standin::liveHandleCount(), 0U);
}

TEST_F(StandIn, ARefusedOpenLeavesTheConnectionUnsetAndNoHandle) {
  mac->inject(nimsim::FaultKind::smcOpenRefused);
  io_service_t service = IOServiceGetMatchingService(kIOMainPortDefault, IOServiceMatching("AppleSMC"));
  ASSERT_NE(service, 0U);
  io_connect_t connection = 0;
  EXPECT_NE(IOServiceOpen(service, mach_task_self(), 0, &connection), kIOReturnSuccess);
  // A failed open leaves the out connection at 0 and creates no handle.
  EXPECT_EQ(connection, 0U);
  IOObjectRelease(service);
  expectBalanced();
}

TEST_F(StandIn, OpeningAReleasedServiceFails) {
  io_service_t service = IOServiceGetMatchingService(kIOMainPortDefault, IOServiceMatching("AppleSMC"));
  IOObjectRelease(service);
  io_connect_t connection = 0;
  // The handle was already released, so the open fails and the simulated Mac's user client stays
  // closed.
  EXPECT_NE(IOServiceOpen(service, mach_task_self(), 0, &connection), kIOReturnSuccess);
  EXPECT_FALSE(mac->userClientOpen());
}

TEST_F(StandIn, RegistryIdleTimeArrivesAsANumberOrAsBytes) {
  io_service_t service = IOServiceGetMatchingService(kIOMainPortDefault, IOServiceMatching("IOHIDSystem"));
  ASSERT_NE(service, 0U);
  // The number is in nanoseconds: 90 seconds give 90'000'000'000.
  mac->setIdleSeconds(90);
  CFTypeRef number = IORegistryEntryCreateCFProperty(service, CFSTR("HIDIdleTime"), kCFAllocatorDefault, 0);
  ASSERT_NE(number, nullptr);
  ASSERT_EQ(CFGetTypeID(number), CFNumberGetTypeID());
  std::int64_t nanoseconds = 0;
  EXPECT_TRUE(CFNumberGetValue(static_cast<CFNumberRef>(number), kCFNumberSInt64Type, &nanoseconds));
  EXPECT_EQ(nanoseconds, 90'000'000'000);
  CFRelease(number);

  // The bytes format gives the idle time as an 8-byte CFData instead of a number; the expected
  // bytes are those for 2 seconds.
  mac->setIdleFormat(nimsim::IdleFormat::bytes);
  mac->setIdleSeconds(2);
  CFTypeRef bytes = IORegistryEntryCreateCFProperty(service, CFSTR("HIDIdleTime"), kCFAllocatorDefault, 0);
  ASSERT_NE(bytes, nullptr);
  ASSERT_EQ(CFGetTypeID(bytes), CFDataGetTypeID());
  const auto* data = static_cast<CFDataRef>(bytes);
  ASSERT_EQ(CFDataGetLength(data), 8);
  const std::vector<std::uint8_t> expected = {0x00, 0x94, 0x35, 0x77, 0, 0, 0, 0};
  EXPECT_EQ(std::vector<std::uint8_t>(CFDataGetBytePtr(data), CFDataGetBytePtr(data) + 8), expected);
  CFRelease(bytes);

  // A property of another kind keeps its own type; here text arrives as a CFString.
  mac->setIdleProperty(standin::PropertyValue(std::string("soon")));
  CFTypeRef text = IORegistryEntryCreateCFProperty(service, CFSTR("HIDIdleTime"), kCFAllocatorDefault, 0);
  EXPECT_EQ(CFGetTypeID(text), CFStringGetTypeID());
  CFRelease(text);

  mac->inject(nimsim::FaultKind::noIdleProperty);
  EXPECT_EQ(IORegistryEntryCreateCFProperty(service, CFSTR("HIDIdleTime"), kCFAllocatorDefault, 0), nullptr);
  IOObjectRelease(service);
  expectBalanced();
}

TEST_F(StandIn, WithNoMachineAndNoSimulatorTheMacHasNoServices) {
  standin::setMachineSocketPath("/nonexistent/nimbrel-sim/machine.sock");
  standin::installMachine(nullptr);
  EXPECT_EQ(IOServiceGetMatchingService(kIOMainPortDefault, IOServiceMatching("AppleSMC")), 0U);
  EXPECT_EQ(IOServiceGetMatchingService(kIOMainPortDefault, IOServiceMatching("IOHIDSystem")), 0U);
  expectBalanced();
  // Restores the default path so later tests connect normally.
  standin::setMachineSocketPath(standin::wire::kMachineSocketPath);
}

}  // namespace
