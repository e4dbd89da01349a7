// nimbrelctl's pieces: named settings checked before anything is sent, the status table, and the
// client's view of every answer the socket can give.
#include <sys/socket.h>
#include <sys/un.h>

#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "Helper/StandInListener.hpp"
#include "ServiceFixture.hpp"
#include "nimbrelctl/ConfigEdit.hpp"
#include "nimbrelctl/ControlClient.hpp"
#include "nimbrelctl/StatusTable.hpp"

namespace {

using nimbrel::FanConfig;
using nimbrel::FanMode;
using nimbrelctl::ConfigEdit;
using nimbrelctl::ControlClient;
using nimbrelctl::EditRefused;
using nimbrelctl::Unreachable;

// Each case applies its assignments to the same start and compares the result with start changed
// only in the named fields, so any other member that parse touched shows up as a difference.
TEST(ConfigEdit, AssignmentsChangeOnlyTheNamedMembers) {
  struct Case {
    std::vector<std::string> assignments;
    std::function<void(FanConfig&)> expectedChange;
  };
  const std::vector<Case> cases{
      {{"mode=max"}, [](FanConfig& c) { c.mode = FanMode::max; }},
      {{"mode=off", "minRPM=2000.5"},
       [](FanConfig& c) {
         c.mode = FanMode::off;
         c.minRPM = 2000.5;
       }},
      {{"maxRPM=7000", "startTemp=40", "fullTemp=-3", "idleMinutes=1e1"},
       [](FanConfig& c) {
         c.maxRPM = 7000;
         c.startTemp = 40;
         c.fullTemp = -3;
         c.idleMinutes = 10;
       }},
      {{"requireCharging=false", "requireActive=true"},
       [](FanConfig& c) {
         c.requireCharging = false;
         c.requireActive = true;
       }},
  };
  FanConfig start;
  // Set false so that the true assignment in the last case is a visible change.
  start.requireActive = false;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.assignments));
    const auto edit = ConfigEdit::parse(c.assignments);
    // On a refusal, the reason is printed to show why parse failed.
    ASSERT_TRUE(std::holds_alternative<ConfigEdit>(edit)) << std::get<EditRefused>(edit).reason;
    FanConfig expected = start;
    c.expectedChange(expected);
    EXPECT_EQ(std::get<ConfigEdit>(edit).appliedTo(start), expected);
  }
}

TEST(ConfigEdit, BadAssignmentsAreRefusedWithAReasonThatNamesTheFault) {
  struct Case {
    std::vector<std::string> assignments;
    std::string reasonMentions;
  };
  // Names and mode words match case-sensitively; numbers must parse in full as finite values, so a
  // leading space, a unit, nan, inf and 1e400 (beyond double range) are refused; booleans must be
  // exactly true or false; a name given twice is refused even with other names in between.
  const std::vector<Case> cases{
      {{}, "nothing to set"},
      {{"mode"}, "not NAME=VALUE"},
      {{"speed=3"}, "unknown name 'speed'"},
      {{"Mode=max"}, "unknown name 'Mode'"},
      {{"mode=Max"}, "smart, max or off"},
      {{"mode="}, "smart, max or off"},
      {{"minRPM=fast"}, "a finite number"},
      {{"minRPM=3000rpm"}, "a finite number"},
      {{"minRPM= 3000"}, "a finite number"},
      {{"maxRPM=nan"}, "a finite number"},
      {{"maxRPM=inf"}, "a finite number"},
      {{"idleMinutes=1e400"}, "a finite number"},
      {{"requireCharging=yes"}, "true or false"},
      {{"requireActive=1"}, "true or false"},
      {{"mode=max", "minRPM=1", "mode=off"}, "mode is given more than once"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.assignments));
    const auto edit = ConfigEdit::parse(c.assignments);
    ASSERT_TRUE(std::holds_alternative<EditRefused>(edit));
    // Only a substring of the reason is checked, so the wording around it may change.
    EXPECT_NE(std::get<EditRefused>(edit).reason.find(c.reasonMentions), std::string::npos)
        << std::get<EditRefused>(edit).reason;
  }
}

TEST(StatusTable, ShowsTheDecisionItsReadingsAndEveryFan) {
  nimbrel::FanStatus status;
  status.helperVersion = "1.2.3";
  status.state = nimbrel::FanState::boosting;
  // 4321.4 shows as 4321 and 12.9 s as 13 s, while 71.25 shows with one decimal as 71.2.
  status.targetRPM = 4321.4;
  status.chipTemp = 71.25;
  status.onAC = true;
  status.idleSeconds = 12.9;
  // Each fan is actual, target, min, max, then a flag that the table shows as manual (true) or
  // auto (false).
  status.fans = {{4300, 4321, 1200, 7000, true}, {1800, 1900, 1300, 6500, false}};
  const std::string table = nimbrelctl::statusTable(status);
  for (const char* expected :
       {"state        boosting\n", "mode         smart\n", "target       4321 rpm\n", "temperature  71.2 C\n",
        "power        AC\n", "idle         13 s\n", "version      1.2.3\n",
        "fan  actual   target   min      max      mode\n", "0    4300     4321     1200     7000     manual\n",
        "1    1800     1900     1300     6500     auto\n"}) {
    EXPECT_NE(table.find(expected), std::string::npos) << "missing: " << expected << "in:\n" << table;
  }

  // A default status: no target held, battery power and no fans.
  nimbrel::FanStatus released;
  const std::string empty = nimbrelctl::statusTable(released);
  EXPECT_NE(empty.find("target       none (not held)\n"), std::string::npos) << empty;
  EXPECT_NE(empty.find("power        battery\n"), std::string::npos) << empty;
  EXPECT_NE(empty.find("fans         none\n"), std::string::npos) << empty;
}

class ControlClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fresh short folder per test, so the socket path fits a socket address.
    folder_ = servicetest::privateFolder("nimbrel-ctl-");
    socketPath_ = folder_ / "control.sock";
  }
  void TearDown() override {
    // The listener goes before its folder, so it stops using the socket before the socket file is
    // removed.
    listener_.reset();
    std::filesystem::remove_all(folder_);
  }
  void startListener() {
    listener_ = std::make_unique<nimbrel::StandInListener>(socketPath_);
    // The recorder answers at once and records sizes, so these tests exercise the client and the
    // wire rather than the HelperService.
    listener_->setDelegate(recorder_.requests());
    ASSERT_TRUE(listener_->resume());
  }

  std::filesystem::path folder_;
  std::filesystem::path socketPath_;
  servicetest::Recorder recorder_;
  std::unique_ptr<nimbrel::StandInListener> listener_;
};

TEST_F(ControlClientTest, StatusDocumentArrivesExactlyAsSent) {
  startListener();
  const ControlClient client(socketPath_.string());
  // Spacing, a newline and the number 2.50 must survive as sent: the client passes the bytes
  // through instead of re-encoding them.
  const std::string document = "{ \"state\" : \"max\",\n \"x\": [1, 2.50] }";
  recorder_.setStatusDocument(document);
  EXPECT_EQ(std::get<std::optional<std::string>>(client.fetchStatus()), document);
  // A status that cannot be encoded reaches the client as an empty optional, distinct from
  // Unreachable.
  recorder_.setStatusDocument(std::nullopt);
  EXPECT_EQ(std::get<std::optional<std::string>>(client.fetchStatus()), std::nullopt);
}

TEST_F(ControlClientTest, ConfigurationBytesArriveUnchangedAndTheAnswerIsReported) {
  startListener();
  const ControlClient client(socketPath_.string());
  EXPECT_EQ(std::get<bool>(client.applyConfig("{}")), true);
  // The recorder accepts only exactly "{}", so 65,536 spaces come back false; both sizes are
  // recorded, so the client sends a large configuration instead of refusing it itself.
  EXPECT_EQ(std::get<bool>(client.applyConfig(std::string(65'536, ' '))), false);
  EXPECT_EQ(recorder_.applySizes(), (std::vector<std::size_t>{2, 65'536}));
}

TEST_F(ControlClientTest, DaemonThatIsAbsentOrHangsUpIsUnreachable) {
  const ControlClient client(socketPath_.string());
  const auto absent = client.fetchStatus();
  ASSERT_TRUE(std::holds_alternative<Unreachable>(absent));
  // With no listener the connection fails, and the reason names the socket path.
  EXPECT_NE(std::get<Unreachable>(absent).reason.find(socketPath_.string()), std::string::npos);

  // A server that takes the connection and closes it without answering.
  const int server = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socketPath_.c_str(), sizeof(address.sun_path) - 1);
  ASSERT_EQ(::bind(server, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(::listen(server, 4), 0);
  // Accepts exactly two connections, one for each request below, and closes each without
  // answering.
  std::thread hangUp([server] {
    for (int i = 0; i < 2; ++i) {
      const int connection = ::accept(server, nullptr, nullptr);
      ::close(connection);
    }
  });
  // A hang-up after connecting counts as Unreachable too, for both kinds of request.
  EXPECT_TRUE(std::holds_alternative<Unreachable>(client.fetchStatus()));
  EXPECT_TRUE(std::holds_alternative<Unreachable>(client.applyConfig("{}")));
  // Joined before the server socket is closed, so the accepting thread never uses a closed
  // descriptor.
  hangUp.join();
  ::close(server);
}

}  // namespace
