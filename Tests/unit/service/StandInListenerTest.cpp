// The stand-in listener: the socket file, the peer-credential requirement, framing bounds, one request
// at a time per connection, and clients that stall or crowd never holding up anyone else.
#include <dispatch/dispatch.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "Helper/HelperService.hpp"
#include "Helper/StandInListener.hpp"
#include "Helper/StandInListenerPeer.hpp"
#include "ServiceFixture.hpp"

namespace {

using nimbrel::ControlRequests;
using nimbrel::FrameChannel;
using nimbrel::HelperService;
using nimbrel::PeerRequirement;
using nimbrel::StandInListener;
using nimbrel::ControlWire::Frame;
using nimbrel::ControlWire::Kind;
using servicetest::closedWithoutReply;
using servicetest::connectTo;
using servicetest::Recorder;
using servicetest::roundTrip;

// Group whose members the listener admits as clients; the tests need it to exist on the machine.
constexpr const char* kTestClientGroup = "users";
// Used as the uid and gid of forked children that must not be admitted.
constexpr uid_t kNobody = 65534;
constexpr gid_t kNoGroup = 65534;

class ListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = servicetest::privateFolder("nimbrel-listener-");
    socketPath_ = folder_ / "run" / "nimbrel" / "test.sock";
  }
  void TearDown() override {
    listener_.reset();
    std::filesystem::remove_all(folder_);
  }

  // Each call replaces any earlier listener with a new one at the same path.
  StandInListener& startListener(const std::string& clientGroup = kTestClientGroup) {
    listener_ = std::make_unique<StandInListener>(socketPath_);
    listener_->setClientRequirement(PeerRequirement{clientGroup});
    listener_->setDelegate(recorder_.requests());
    // EXPECT rather than ASSERT because this function returns a reference.
    EXPECT_TRUE(listener_->resume());
    return *listener_;
  }

  FrameChannel connectChannel() {
    const int fd = connectTo(socketPath_);
    EXPECT_GE(fd, 0) << std::strerror(errno);
    return FrameChannel(fd);
  }

  std::filesystem::path folder_;
  std::filesystem::path socketPath_;
  Recorder recorder_;
  std::unique_ptr<StandInListener> listener_;
};

gid_t testClientGroupID() {
  const auto gid = nimbrel::groupID(kTestClientGroup);
  EXPECT_TRUE(gid.has_value()) << "the test needs the group " << kTestClientGroup;
  // Yields 0 when the group is missing, after the failure has been recorded.
  return gid.value_or(0);
}

TEST_F(ListenerTest, SocketFileIsOpenOnlyToRootAndTheClientGroup) {
  struct Case {
    const char* name;
    std::string group;
    gid_t expectedGroup;
  };
  const std::vector<Case> cases{
      {"existing client group", kTestClientGroup, testClientGroupID()},
      {"client group that does not exist", "nimbrel-no-such-group", ::getegid()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(folder_ / "run");  // the folder is made by resume
    startListener(c.group);
    struct stat info {};
    ASSERT_EQ(::stat(socketPath_.c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    // 0660 is read and write for owner and group only; masking with 07777 also requires the
    // setuid, setgid and sticky bits to be clear.
    EXPECT_EQ(info.st_mode & 07777, 0660U);
    EXPECT_EQ(info.st_uid, ::geteuid());
    EXPECT_EQ(info.st_gid, c.expectedGroup);
    // Released before the next case so that its resume finds the path free.
    listener_.reset();
  }
}

TEST_F(ListenerTest, ResumeRefusesWhatItCannotServeAndLeavesForeignFilesAlone) {
  struct Case {
    const char* name;
    std::filesystem::path path;
    bool regularFileInTheWay;
  };
  const std::vector<Case> cases{
      {"path longer than a socket address holds", folder_ / std::string(120, 'x'), false},
      {"a regular file at the path", folder_ / "occupied.sock", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.regularFileInTheWay) {
      // A regular file at the path, which resume must refuse and must neither delete nor
      // overwrite.
      std::ofstream(c.path) << "keep me";
    }
    StandInListener listener(c.path);
    listener.setDelegate(recorder_.requests());
    EXPECT_FALSE(listener.resume());
    if (c.regularFileInTheWay) {
      std::ifstream in(c.path);
      std::string content;
      std::getline(in, content);
      EXPECT_EQ(content, "keep me");
    }
  }
  StandInListener withoutDelegate(socketPath_);
  EXPECT_FALSE(withoutDelegate.resume()) << "a listener with nobody to serve its requests";
  startListener();
  // resume succeeds only once per listener.
  EXPECT_FALSE(listener_->resume()) << "a second resume";
}

TEST(ClientRequirementRule, RootOrAMemberOfAnExistingClientGroup) {
  struct Case {
    const char* name;
    nimbrel::PeerCredentials peer;
    std::optional<gid_t> clientGroup;
    bool admitted;
  };
  // Admitted are root (uid 0) with or without a client group, and any peer whose primary or
  // supplementary group is the client group; gid 0 alone does not admit, and with no client group
  // only root gets in.
  const std::vector<Case> cases{
      {"root", {0, 0, {}}, 100, true},
      {"root without a client group", {0, 0, {}}, std::nullopt, true},
      {"primary group", {1000, 100, {}}, 100, true},
      {"supplementary group", {1000, 1000, {27, 100}}, 100, true},
      {"other groups only", {1000, 1000, {27, 1000}}, 100, false},
      {"no client group on this system", {1000, 100, {100}}, std::nullopt, false},
      {"root's group but not root", {1000, 0, {0}}, 100, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(nimbrel::satisfiesClientRequirement(c.peer, c.clientGroup), c.admitted);
  }
}

// How a child that connected with given credentials fared. A connection closed with the request still
// unread resets (ECONNRESET) instead of ending cleanly, which tells a refusal before reading from a
// refusal after it.
enum ChildOutcome { kAnswered = 0, kClosedUnread = 1, kCannotConnect = 2, kCannotDrop = 3, kClosedAfterReading = 4 };

// Polls every 10 ms until the limit; a child still running is killed and reaped. A timeout and a
// child killed by a signal both give nullopt, which matches no expected outcome.
std::optional<int> waitForChild(pid_t child) {
  const auto limit = servicetest::deadline();
  while (std::chrono::steady_clock::now() < limit) {
    int status = 0;
    if (::waitpid(child, &status, WNOHANG) == child) {
      return WIFEXITED(status) ? std::optional<int>(WEXITSTATUS(status)) : std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds{10});
  }
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  return std::nullopt;
}

// Forks a child that takes the credentials, connects, asks for the status and reports the outcome.
std::optional<int> requestStatusAs(const std::filesystem::path& socket, uid_t uid, gid_t gid,
                                   const std::vector<gid_t>& groups) {
  const pid_t child = ::fork();
  if (child == 0) {
    // setgroups and setgid come before setuid, because once root is dropped the group changes
    // would be refused.
    if (::setgroups(groups.size(), groups.data()) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) {
      ::_exit(kCannotDrop);
    }
    const int fd = connectTo(socket);
    if (fd < 0) {
      ::_exit(kCannotConnect);
    }
    FrameChannel channel(fd);
    if (!channel.send(Frame{Kind::fetchStatus, {}}, servicetest::deadline())) {
      ::_exit(kClosedUnread);  // closed before the request could even be written
    }
    char first = 0;
    // One byte is enough: any reply byte means admitted. A clean end (0) means closed after the
    // request was read; ECONNRESET means closed with it still unread.
    const ssize_t got = ::read(fd, &first, 1);
    if (got > 0) {
      ::_exit(kAnswered);
    }
    ::_exit(got < 0 && errno == ECONNRESET ? kClosedUnread : kClosedAfterReading);
  }
  return waitForChild(child);
}

TEST_F(ListenerTest, PeerThatIsNeitherRootNorInTheClientGroupIsClosedUnread) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "changing credentials needs root";
  }
  const gid_t clientGroup = testClientGroupID();
  struct Case {
    const char* name;
    uid_t uid;
    gid_t gid;
    std::vector<gid_t> groups;
    int outcome;
  };
  const std::vector<Case> cases{
      {"root", 0, 0, {}, kAnswered},
      {"nobody without groups", kNobody, kNoGroup, {}, kClosedUnread},
      {"nobody with unrelated groups", kNobody, kNoGroup, {kNoGroup}, kClosedUnread},
      {"primary group is the client group", kNobody, clientGroup, {}, kAnswered},
      {"supplementary client group", kNobody, kNoGroup, {kNoGroup, clientGroup}, kAnswered},
  };
  startListener();
  // Opened to everyone, so that only the peer check stands between a stranger and the service.
  ASSERT_EQ(::chmod(folder_.c_str(), 0755), 0);
  // Opening the socket file to everyone as well leaves only the peer check to refuse strangers.
  ASSERT_EQ(::chmod(socketPath_.c_str(), 0666), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only admitted peers may reach the service, each with exactly one request.
    const int before = recorder_.requestsSeen();
    EXPECT_EQ(requestStatusAs(socketPath_, c.uid, c.gid, c.groups), c.outcome);
    EXPECT_EQ(recorder_.requestsSeen() - before, c.outcome == kAnswered ? 1 : 0);
  }
}

TEST_F(ListenerTest, FrameThatIsNoRequestClosesTheConnectionWithoutReachingTheService) {
  // Builds the 4-byte length prefix, most significant byte first.
  const auto header = [](std::uint32_t length) {
    return std::string{static_cast<char>(length >> 24), static_cast<char>(length >> 16), static_cast<char>(length >> 8),
                       static_cast<char>(length)};
  };
  // A frame whose prefix matches its body; the first body byte is the kind.
  const auto bodyOf = [&](const std::string& body) { return header(static_cast<std::uint32_t>(body.size())) + body; };
  struct Case {
    const char* name;
    std::string bytes;
  };
  // The first three lengths are out of bounds and can be refused from the header alone; the others
  // have correct lengths but carry an unknown kind, a reply kind, or a status request with data.
  const std::vector<Case> cases{
      {"length zero", header(0)},
      {"one byte over the bound", header(nimbrel::ControlWire::kMaxBodyBytes + 1)},
      {"largest length", header(0xFFFFFFFFU)},
      {"unknown kind", bodyOf("\x7F{}")},
      {"a reply kind", bodyOf("\x83")},
      {"status request carrying data", bodyOf("\x01x")},
  };
  startListener();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int fd = connectTo(socketPath_);
    ASSERT_GE(fd, 0);
    // MSG_NOSIGNAL makes a closed peer return an error instead of raising SIGPIPE in the test
    // process.
    ASSERT_EQ(::send(fd, c.bytes.data(), c.bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(c.bytes.size()));
    EXPECT_TRUE(closedWithoutReply(fd));
    ::close(fd);
  }
  // None of the malformed frames reached the service.
  EXPECT_EQ(recorder_.requestsSeen(), 0);
}

TEST_F(ListenerTest, ConfigurationsUpToTheFrameBoundReachTheServiceWhole) {
  // Empty, the sizes around HelperService's 65,536-byte refusal, and one under the frame bound:
  // the listener forwards them all and leaves size rules to the service.
  const std::vector<std::size_t> sizes{0, 65'535, 65'536, nimbrel::ControlWire::kMaxBodyBytes - 1};
  startListener();
  FrameChannel channel = connectChannel();
  for (const std::size_t size : sizes) {
    SCOPED_TRACE(size);
    const auto reply = roundTrip(channel, Frame{Kind::applyConfig, std::string(size, ' ')});
    ASSERT_TRUE(reply.has_value());
    // The recorder refuses anything but "{}", so each reply is refused; what matters is that each
    // request reached it and was answered.
    EXPECT_EQ(reply->kind, Kind::refused);
  }
  // The sizes recorded, in order, show each body reached the service whole.
  EXPECT_EQ(recorder_.applySizes(), sizes);
}

TEST_F(ListenerTest, RequestsOnOneConnectionAreAnsweredInTurn) {
  struct Case {
    const char* name;
    std::optional<std::string> statusDocument;
    Frame request;
    Frame reply;
  };
  const std::string document = R"({"state":"max"})";
  // Each reply is read before the next request goes out on the same connection; the nullopt case
  // must map to statusUnavailable, and the case after it shows the connection still serves
  // afterwards.
  const std::vector<Case> cases{
      {"status", document, {Kind::fetchStatus, {}}, {Kind::statusDocument, document}},
      {"accepted configuration", document, {Kind::applyConfig, "{}"}, {Kind::applied, {}}},
      {"refused configuration", document, {Kind::applyConfig, "[]"}, {Kind::refused, {}}},
      {"status that cannot be encoded", std::nullopt, {Kind::fetchStatus, {}}, {Kind::statusUnavailable, {}}},
      {"status again", document, {Kind::fetchStatus, {}}, {Kind::statusDocument, document}},
  };
  startListener();
  FrameChannel channel = connectChannel();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    recorder_.setStatusDocument(c.statusDocument);
    EXPECT_EQ(roundTrip(channel, c.request), c.reply);
  }
}

TEST_F(ListenerTest, ConnectionsBeyondTheBoundAreClosedAtOnceAndItsPlacesComeBack) {
  startListener();
  std::vector<FrameChannel> admitted;
  // Fills every place, each one proven served by a round trip.
  for (std::size_t i = 0; i < StandInListener::kMaxConnections; ++i) {
    admitted.push_back(connectChannel());
    ASSERT_TRUE(roundTrip(admitted.back(), Frame{Kind::fetchStatus, {}}).has_value()) << "connection " << i;
  }
  const int extra = connectTo(socketPath_);
  ASSERT_GE(extra, 0);
  // The operating system completes the extra connection, but the listener closes it with nothing
  // sent.
  EXPECT_TRUE(closedWithoutReply(extra));
  ::close(extra);

  // Drops one admitted channel, which the test relies on to close its connection and free a place.
  admitted.pop_back();
  // The place is given back once the closed connection's thread has noticed; try until it has.
  bool servedAgain = false;
  const auto limit = servicetest::deadline();
  // Each try opens a new connection; one closed for lack of a place fails its round trip and the
  // loop tries again until the limit.
  while (!servedAgain && std::chrono::steady_clock::now() < limit) {
    FrameChannel again = connectChannel();
    servedAgain = roundTrip(again, Frame{Kind::fetchStatus, {}}).has_value();
  }
  EXPECT_TRUE(servedAgain);
}

TEST_F(ListenerTest, SilentAndHalfFrameClientsAreDisconnectedAfterTheRequestTimeout) {
  startListener();
  // Three clients that never complete a request: one sends nothing, one part of a header, one a
  // header followed by fewer body bytes than it announces.
  const int silent = connectTo(socketPath_);
  const int halfHeader = connectTo(socketPath_);
  const int halfBody = connectTo(socketPath_);
  ASSERT_TRUE(silent >= 0 && halfHeader >= 0 && halfBody >= 0);
  ASSERT_EQ(::send(halfHeader, "\0\0", 2, MSG_NOSIGNAL), 2);
  ASSERT_EQ(::send(halfBody, "\0\0\0\x10\x02{", 6, MSG_NOSIGNAL), 6);
  for (const int fd : {silent, halfHeader, halfBody}) {
    // closedWithoutReply waits at most kWaitLimit, so these pass only if the listener's request
    // timeout is shorter.
    EXPECT_TRUE(closedWithoutReply(fd));
    ::close(fd);
  }
  EXPECT_EQ(recorder_.requestsSeen(), 0);
}

// Thread IDs in this process whose name is `name`.
std::vector<std::string> threadsNamed(const std::string& name) {
  std::vector<std::string> found;
  // Reads each thread's name from its comm file under /proc/self/task.
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string text;
    std::getline(comm, text);
    if (text == name) {
      found.push_back(task.path().filename().string());
    }
  }
  return found;
}

std::uint64_t blockedSignals(const std::string& thread) {
  std::ifstream status("/proc/self/task/" + thread + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // The SigBlk line holds the blocked-signal mask as hex after the 7-character "SigBlk:" prefix.
    if (line.rfind("SigBlk:", 0) == 0) {
      return std::stoull(line.substr(7), nullptr, 16);
    }
  }
  // A missing line reads as nothing blocked, so the check below would then fail.
  return 0;
}

TEST_F(ListenerTest, ListenerThreadsBlockTheStopSignals) {
  startListener();
  FrameChannel channel = connectChannel();
  ASSERT_TRUE(roundTrip(channel, Frame{Kind::fetchStatus, {}}).has_value());  // its thread is running now
  // Signal n is bit n - 1 of the mask.
  const std::uint64_t stopSignals = (std::uint64_t{1} << (SIGTERM - 1)) | (std::uint64_t{1} << (SIGINT - 1));
  // Checked first, so that the blocked bits on the listener threads below cannot have been
  // inherited from the test thread.
  ASSERT_EQ(blockedSignals(std::to_string(::gettid())) & stopSignals, 0U) << "the test thread must not block them";
  for (const char* name : {"nimbrel-accept", "nimbrel-client"}) {
    SCOPED_TRACE(name);
    const auto threads = threadsNamed(name);
    ASSERT_FALSE(threads.empty());
    for (const std::string& thread : threads) {
      EXPECT_EQ(blockedSignals(thread) & stopSignals, stopSignals);
    }
  }
}

// The listener in front of a real HelperService, whose answers come from the main queue.
class ListenerWithServiceTest : public servicetest::ControllerOnSimulatedMac {};

TEST_F(ListenerWithServiceTest, StalledClientsHoldUpNeitherOtherClientsNorTheMainQueue) {
  auto& controller = startController();
  const HelperService service(controller);
  const auto socketPath = folder_ / "control.sock";
  StandInListener listener(socketPath);
  listener.setClientRequirement(PeerRequirement{kTestClientGroup});
  // Requests go to the real service, whose replies come from main-queue work items.
  listener.setDelegate(ControlRequests::of(service));
  ASSERT_TRUE(listener.resume());

  const int silent = connectTo(socketPath);
  const int halfFrame = connectTo(socketPath);
  ASSERT_TRUE(silent >= 0 && halfFrame >= 0);
  // A header announcing a longer body than the bytes that follow, leaving this connection stalled
  // mid-frame.
  ASSERT_EQ(::send(halfFrame, "\0\0\0\x20\x02{\"mode\"", 11, MSG_NOSIGNAL), 11);

  std::atomic<bool> done{false};
  std::optional<Frame> reply;
  // The client runs on its own thread because the test thread must keep serving the main queue for
  // the apply to be answered.
  std::thread client([&] {
    const int fd = connectTo(socketPath);
    if (fd >= 0) {
      FrameChannel channel(fd);
      reply = roundTrip(channel, Frame{Kind::applyConfig, R"({"mode":"max"})"});
    }
    done = true;
    // The queue looks at `done` only after a round of work; give it one.
    dispatch_async_f(dispatch_get_main_queue(), nullptr, [](void*) {});
  });
  const bool served = servicetest::serveMainQueueUntil([&] { return done.load(); });
  client.join();
  ASSERT_TRUE(served);
  // The apply is answered from a main-queue work item, so its answer shows the queue was not held up.
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->kind, Kind::applied);
  EXPECT_EQ(controller.config().mode, nimbrel::FanMode::max);

  // Both stalled clients still hold their connections: the answer did not wait for them to go.
  for (const int fd : {silent, halfFrame}) {
    char byte = 0;
    // With MSG_DONTWAIT, -1 with EAGAIN means the connection is still open with nothing to read; 0
    // would mean it had been closed.
    EXPECT_EQ(::recv(fd, &byte, 1, MSG_DONTWAIT), -1);
    EXPECT_EQ(errno, EAGAIN);
    ::close(fd);
  }
}

}  // namespace
