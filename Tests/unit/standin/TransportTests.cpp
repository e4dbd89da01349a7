// The socket transport end to end in one process: the simulator's server on a private socket, the
// stand-in's platform calls reaching it, control requests, and clean failures once it is gone.
#include <IOKit/IOKitLib.h>
#include <IOKit/ps/IOPowerSources.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>

#include <standin/SocketMachine.hpp>
#include <standin/Wire.hpp>

#include "Library/MachineServer.hpp"
#include "StandInFixture.hpp"

namespace {

using namespace std::chrono_literals;
namespace wire = standin::wire;

// Upper bound for every wait in this file, both for stopping a server and for polling.
constexpr auto kTimeLimit = 10s;

// Runs `action` on its own thread; false when it does not finish within the limit.
bool finishesWithin(std::chrono::seconds limit, std::function<void()> action) {
  // The promise is shared with the thread, so it stays valid if the wait times out and this
  // function returns while the detached thread is still running action.
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  std::thread([action = std::move(action), done] {
    action();
    done->set_value();
  }).detach();
  // A timeout returns false but does not stop the thread.
  return finished.wait_for(limit) == std::future_status::ready;
}

// Polls until `condition` holds; false when it does not within the limit.
bool eventually(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + kTimeLimit;
  // Checks every 5 ms until the condition holds or kTimeLimit has passed.
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

class Transport : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place with a unique name and creates the folder, so each test
    // gets its own socket path.
    char pattern[] = "/tmp/nimbrel-transport-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    folder = pattern;
    path = folder + "/sim/machine.sock";
    mac = std::make_shared<nimsim::SimulatedMac>();
    std::string error;
    server = nimsim::MachineServer::start(mac, path, error);
    ASSERT_NE(server, nullptr) << error;
    standin::setMachineSocketPath(path);
    standin::installMachine(nullptr);  // the stand-in connects on first use, as in the daemon
    standin::resetInspection();
  }
  void TearDown() override {
    standin::installMachine(nullptr);
    standin::setMachineSocketPath(wire::kMachineSocketPath);
    stopServer();
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }
  void stopServer() {
    if (server) {
      // The stop runs under the time limit, so a stop that hangs fails the test instead of
      // blocking it.
      EXPECT_TRUE(finishesWithin(kTimeLimit, [this] { server->stop(); }));
    }
  }
  // A separate socket client, apart from the one the platform calls use.
  std::unique_ptr<standin::SocketMachine> client() { return standin::SocketMachine::connect(path); }

  wire::Reader controlReply(standin::SocketMachine& machine, const std::vector<std::string>& arguments,
                            standin::Bytes& storage) {
    // A control request is the control op byte, the argument count as a u32, then each argument as
    // text.
    wire::Writer writer;
    writer.u8(static_cast<std::uint8_t>(wire::Op::control));
    writer.u32(static_cast<std::uint32_t>(arguments.size()));
    for (const std::string& argument : arguments) {
      writer.text(argument);
    }
    // A failed request leaves storage empty; the reply is kept in the caller's storage for the
    // reader to read from.
    storage = machine.request(writer.bytes()).value_or(standin::Bytes{});
    return wire::Reader(storage);
  }

  std::string folder;
  std::string path;
  std::shared_ptr<nimsim::SimulatedMac> mac;
  std::unique_ptr<nimsim::MachineServer> server;
};

TEST_F(Transport, PlatformCallsReachTheServedMac) {
  io_service_t service = IOServiceGetMatchingService(kIOMainPortDefault, IOServiceMatching("AppleSMC"));
  ASSERT_NE(service, 0U);
  io_connect_t connection = 0;
  ASSERT_EQ(IOServiceOpen(service, mach_task_self(), 0, &connection), kIOReturnSuccess);
  IOObjectRelease(service);
  EXPECT_TRUE(mac->userClientOpen());

  std::array<std::uint8_t, 80> request{};
  request[0] = 'n';  // "F0Mn", last character first
  request[1] = 'M';
  request[2] = '0';
  request[3] = 'F';
  request[28] = 4;
  request[42] = 5;
  std::array<std::uint8_t, 80> reply{};
  std::size_t replySize = reply.size();
  ASSERT_EQ(IOConnectCallStructMethod(connection, 2, request.data(), 80, reply.data(), &replySize), kIOReturnSuccess);
  EXPECT_EQ(replySize, 80U);
  EXPECT_EQ(reply[40], 0);
  EXPECT_EQ((std::vector<std::uint8_t>(reply.begin() + 48, reply.begin() + 52)),
            (std::vector<std::uint8_t>{0x00, 0x00, 0x96, 0x44}));
  // One exchange reached the served Mac.
  EXPECT_EQ(mac->exchangeCount(), 1U);

  mac->setPower(nimsim::Power::battery);
  CFTypeRef snapshot = IOPSCopyPowerSourcesInfo();
  ASSERT_NE(snapshot, nullptr);
  EXPECT_TRUE(CFEqual(IOPSGetProvidingPowerSourceType(snapshot), CFSTR("Battery Power")));
  CFRelease(snapshot);

  EXPECT_EQ(IOServiceClose(connection), kIOReturnSuccess);
  // The server notices the close through the socket on its own schedule, so the test polls instead
  // of checking once.
  EXPECT_TRUE(eventually([&] { return !mac->userClientOpen(); }));
  standintest::StandIn::expectBalanced();
}

TEST_F(Transport, EveryMachineCallCarriesTheSameAnswerAsInProcess) {
  auto machine = client();
  ASSERT_NE(machine, nullptr);
  mac->setHIDServices(std::vector<standin::HIDService>{{std::string("PMU tdie1"), 47.25},
                                                       {standin::Number{3}, std::nullopt},
                                                       {standin::Bytes{1, 2}, -4.0},
                                                       {std::nullopt, 12.0}});
  // The socket client's answer must equal the in-process one for the same page and usage; usage 6
  // matches nothing and gives an empty list, and an absent list gives nullopt.
  EXPECT_EQ(machine->hidServices(0xFF00, 5), mac->hidServices(0xFF00, 5));
  EXPECT_EQ(machine->hidServices(0xFF00, 6), std::vector<standin::HIDService>{});
  mac->setHIDServices(std::nullopt);
  EXPECT_EQ(machine->hidServices(0xFF00, 5), std::nullopt);

  for (nimsim::Power power : {nimsim::Power::ac, nimsim::Power::battery, nimsim::Power::none}) {
    mac->setPower(power);
    // Each power state, none included, must cross the socket unchanged.
    EXPECT_EQ(machine->powerSnapshot(), mac->powerSnapshot());
  }
  mac->setProvidingType(std::nullopt);
  EXPECT_EQ(machine->powerSnapshot(), standin::PowerSnapshot{std::nullopt});

  const std::vector<std::optional<standin::PropertyValue>> idleValues = {
      standin::PropertyValue(standin::Number{1.5e9}), standin::PropertyValue(standin::Bytes{0, 0x94, 0x35, 0x77}),
      standin::PropertyValue(std::string("text")), std::nullopt};
  // A number, bytes, text and an absent property must each arrive exactly as set.
  for (const auto& value : idleValues) {
    mac->setIdleProperty(value);
    EXPECT_EQ(machine->registryProperty("IOHIDSystem", "HIDIdleTime"), value);
  }
  EXPECT_TRUE(machine->hasService("AppleSMC"));
  EXPECT_FALSE(machine->hasService("AppleSMCX"));
  // Connection type 1 is refused with kIOReturnBadArgument, and that code crosses the socket too.
  EXPECT_EQ(machine->openUserClient("AppleSMC", 1), kIOReturnBadArgument);
}

TEST_F(Transport, AfterTheServerStopsEveryCallFailsCleanly) {
  io_connect_t connection = 0;
  io_service_t service = IOServiceGetMatchingService(kIOMainPortDefault, IOServiceMatching("AppleSMC"));
  ASSERT_EQ(IOServiceOpen(service, mach_task_self(), 0, &connection), kIOReturnSuccess);
  IOObjectRelease(service);
  stopServer();
  // Dropping the stopped server keeps TearDown from stopping it a second time.
  server.reset();

  std::array<std::uint8_t, 80> request{};
  request[42] = 9;
  std::array<std::uint8_t, 80> reply{};
  std::size_t replySize = reply.size();
  // With the server gone each call fails instead of hanging: the struct call errors, the snapshot
  // is null and the lookup gives 0.
  EXPECT_NE(IOConnectCallStructMethod(connection, 2, request.data(), 80, reply.data(), &replySize), kIOReturnSuccess);
  EXPECT_EQ(IOPSCopyPowerSourcesInfo(), nullptr);
  EXPECT_EQ(IOServiceGetMatchingService(kIOMainPortDefault, IOServiceMatching("IOHIDSystem")), 0U);
  // Closing still succeeds and releases the local handle, so expectBalanced finds no live handle.
  EXPECT_EQ(IOServiceClose(connection), kIOReturnSuccess);
  standintest::StandIn::expectBalanced();
}

TEST_F(Transport, AClientThatVanishesDoesNotLeaveTheUserClientOpen) {
  auto machine = client();
  ASSERT_EQ(machine->openUserClient("AppleSMC", 0), kIOReturnSuccess);
  EXPECT_TRUE(mac->userClientOpen());
  // Destroying the client drops its connection without any close call; the server must then close
  // the user client itself.
  machine.reset();
  EXPECT_TRUE(eventually([&] { return !mac->userClientOpen(); }));
}

TEST_F(Transport, ControlRequestsApplyWholeOrNotAtAll) {
  auto machine = client();
  standin::Bytes storage;
  // temp=70 is valid but power=moon is not, so the whole request is refused: the first byte is 0,
  // the error text names the bad argument and neither setting is applied.
  wire::Reader refused = controlReply(*machine, {"set", "temp=70", "power=moon"}, storage);
  EXPECT_EQ(refused.u8(), 0);
  EXPECT_NE(refused.text().value_or("").find("power=moon"), std::string::npos);
  EXPECT_EQ(mac->power(), nimsim::Power::ac);
  EXPECT_NE(mac->chipTemperature(), 70.0);

  // With all three arguments valid, every setting is applied and the first byte is 1.
  wire::Reader accepted = controlReply(*machine, {"set", "temp=70", "power=battery", "fault=no-fans"}, storage);
  EXPECT_EQ(accepted.u8(), 1);
  EXPECT_EQ(mac->power(), nimsim::Power::battery);
  EXPECT_EQ(mac->chipTemperature(), 70.0);

  wire::Reader state = controlReply(*machine, {"state"}, storage);
  EXPECT_EQ(state.u8(), 1);
  EXPECT_NE(state.text().value_or("").find("\"power\":\"battery\""), std::string::npos);
}

TEST_F(Transport, AMalformedRequestEndsOnlyThatConnection) {
  auto bad = client();
  auto good = client();
  // The server rejects the byte 0xEE and closes this connection, so the request gives nullopt and
  // later calls on it fail too, while the other client keeps working.
  EXPECT_EQ(bad->request(standin::Bytes{0xEE}), std::nullopt);
  EXPECT_FALSE(bad->connected());
  EXPECT_EQ(bad->powerSnapshot(), std::nullopt);
  EXPECT_TRUE(good->hasService("AppleSMC"));
}

TEST_F(Transport, ASecondServerOnALivePathIsRefusedButAStaleSocketIsReplaced) {
  std::string error;
  // A server is already listening on this path, so a second start fails with an error message.
  EXPECT_EQ(nimsim::MachineServer::start(mac, path, error), nullptr);
  EXPECT_FALSE(error.empty());
  stopServer();
  server.reset();
  // A socket file left behind by a simulator that died.
  const int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // sun_path was zeroed by the brace initializer and is copied one byte short, so it stays
  // terminated.
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  // Binding creates the socket file; closing without listening leaves the file with nothing behind
  // it.
  ASSERT_EQ(::bind(stale, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ::close(stale);
  // The start must recognise the dead socket file and take over the path.
  server = nimsim::MachineServer::start(mac, path, error);
  ASSERT_NE(server, nullptr) << error;
  EXPECT_TRUE(client()->hasService("AppleSMC"));
}

}  // namespace
