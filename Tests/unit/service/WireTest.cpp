// The client requirement text and the control socket's wire format: frames, bounds and the channel
// that reads and writes them whole.
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <string>
#include <thread>
#include <vector>

#include "ServiceFixture.hpp"
#include "Shared/Identity/ControlWire.hpp"
#include "Shared/Identity/FrameChannel.hpp"
#include "Shared/Identity/Identity.hpp"
#include "nimbrel/BuildSettings.hpp"

namespace {

namespace wire = nimbrel::ControlWire;
using nimbrel::FrameChannel;
using wire::Frame;
using wire::Kind;

// Checks the text a client must satisfy, the control socket's path, and the wire format: a
// four-byte big-endian length header followed by a body that decodes to a Frame of a known Kind.
// The ControlWire cases encode frames, read the length back out of the encoded header, and decode
// the body after it. The FrameChannel cases run over a real socket pair so that reads arrive in
// pieces, peers leave mid-frame and deadlines expire. Each channel case builds its own socket
// pair.
TEST(ClientRequirement, NamesTheCompanionAppAndItsTeamUnderApplesAnchor) {
  const std::string expected = std::string("anchor apple generic and identifier \"") +
                               nimbrel::build::kAppBundleIdentifier + "\" and certificate leaf[subject.OU] = \"" +
                               nimbrel::build::kTeamIdentifier + "\"";
  EXPECT_EQ(nimbrel::Identity::appRequirement(), expected);
}

TEST(ControlWire, SocketLivesUnderRunNimbrelNamedAfterTheMachService) {
  // The path is the service name placed under /run/nimbrel with a .sock suffix, and the
  // no-argument form uses the build's mach service name.
  EXPECT_EQ(wire::socketPath("app.example.helper"), "/run/nimbrel/app.example.helper.sock");
  EXPECT_EQ(wire::socketPath(), wire::socketPath(nimbrel::build::kMachServiceName));
}

TEST(ControlWire, HeaderAnnouncesABigEndianLengthWithinBounds) {
  struct Case {
    wire::Header header;
    std::optional<std::size_t> length;
  };
  // The header is read big-endian: {0,1,0,0} is 0x00010000, which is 65,536, and {0,0x10,0,0} is
  // 0x00100000, which is the bound itself. A length of zero, and any length above the bound, such
  // as {0,0x10,0,1}, give no length.
  const std::vector<Case> cases{
      {{0, 0, 0, 0}, std::nullopt},    {{0, 0, 0, 1}, 1},
      {{0, 1, 0, 0}, 65'536},          {{0, 0x10, 0, 0}, wire::kMaxBodyBytes},
      {{0, 0x10, 0, 1}, std::nullopt}, {{0xFF, 0xFF, 0xFF, 0xFF}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.header));
    EXPECT_EQ(wire::bodyLength(c.header), c.length);
  }
}

TEST(ControlWire, EveryKindSurvivesEncodingAndDecoding) {
  const std::vector<Frame> frames{
      {Kind::fetchStatus, {}},
      {Kind::applyConfig, R"({"mode":"max"})"},
      {Kind::applyConfig, std::string("\0\xFF{", 3)},
      {Kind::statusDocument, R"({"state":"off"})"},
      {Kind::statusUnavailable, {}},
      {Kind::applied, {}},
      {Kind::refused, {}},
      {Kind::applyConfig, std::string(wire::kMaxBodyBytes - 1, 'x')},
  };
  for (const Frame& frame : frames) {
    SCOPED_TRACE(static_cast<int>(frame.kind));
    // Encoding can fail, so every frame in the list must stay within the bound to yield bytes at
    // all.
    const auto bytes = wire::encode(frame);
    ASSERT_TRUE(bytes.has_value());
    wire::Header header{};
    // Only the first kHeaderBytes of the encoded output are copied, so the length is taken from
    // the bytes encode produced and not from the frame.
    std::copy_n(bytes->begin(), header.size(), header.begin());
    EXPECT_EQ(wire::bodyLength(header), bytes->size() - wire::kHeaderBytes);
    EXPECT_EQ(wire::decodeBody(std::string_view(*bytes).substr(wire::kHeaderBytes)), frame);
  }
  // Since a payload of kMaxBodyBytes - 1 encodes, the body is larger than the payload alone, and a
  // payload of exactly kMaxBodyBytes already pushes the body past the bound.
  EXPECT_FALSE(wire::encode(Frame{Kind::applyConfig, std::string(wire::kMaxBodyBytes, 'x')}).has_value())
      << "a body one byte over the bound";
}

TEST(ControlWire, BodyWithoutAKnownKindIsNoFrame) {
  // Each body is either empty or opens with a byte that names no Kind, so decodeBody gives no
  // frame for any of them.
  for (const std::string& body : {std::string(), std::string("\x00", 1), std::string("\x03{}"), std::string("\x80"),
                                  std::string("\x85"), std::string("\xFF")}) {
    SCOPED_TRACE(testing::PrintToString(body));
    EXPECT_FALSE(wire::decodeBody(body).has_value());
  }
}

// Two connected ends of a local stream socket.
struct SocketPair {
  // EXPECT rather than ASSERT is used, so a failed socketpair leaves both ends at -1 and the test
  // goes on to fail at its first read or write.
  SocketPair() {
    std::array<int, 2> fds{};
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds.data()), 0);
    near = fds[0];
    far = fds[1];
  }
  int near = -1;
  int far = -1;
};

TEST(FrameChannel, FrameArrivingInPiecesIsReadWhole) {
  const SocketPair pair;
  FrameChannel receiver(pair.near);
  const Frame frame{Kind::applyConfig, std::string(200'000, 'c')};
  const std::string bytes = wire::encode(frame).value();
  // The sender runs on its own thread: 200,000 bytes will not fit in the socket buffer, so a send
  // from the reading thread would block before receive ever ran.
  std::thread sender([&] {
    // Bigger than a socket buffer and split at awkward places: inside the header, then in chunks.
    for (std::size_t at = 0; at < bytes.size();) {
      // The first piece is 3 bytes, which ends inside the 4-byte header. After that, 7,919-byte
      // chunks split the body at points that match no boundary.
      const std::size_t piece = at == 0 ? 3 : 7'919;
      const auto sent = ::send(pair.far, bytes.data() + at, std::min(piece, bytes.size() - at), MSG_NOSIGNAL);
      // The sender stops on an error or a zero-byte send instead of looping, so join still returns
      // if the receiver gave up early.
      if (sent <= 0) {
        break;
      }
      at += static_cast<std::size_t>(sent);
    }
  });
  // The whole frame must come back from a single receive call, however many pieces arrived.
  EXPECT_EQ(receiver.receive(servicetest::deadline()), frame);
  sender.join();
  ::close(pair.far);
}

TEST(FrameChannel, HalfAFrameIsNoFrameOnceThePeerLeavesOrTheDeadlinePasses) {
  struct Case {
    const char* name;
    std::string sent;
    bool peerLeaves;
  };
  // In "half a body", the header announces 5 bytes but only 2 follow, so the receiver must wait
  // for bytes that never come.
  const std::vector<Case> cases{
      {"nothing, peer gone", "", true},
      {"half a header, peer gone", std::string("\0\0", 2), true},
      {"half a body, peer gone", std::string("\0\0\0\x05\x02{", 6), true},
      {"half a header, peer stays", std::string("\0\0", 2), false},
      {"half a body, peer stays", std::string("\0\0\0\x05\x02{", 6), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SocketPair pair;
    FrameChannel receiver(pair.near);
    // The partial bytes are queued before any close, so the receiver sees them first and then
    // either the peer leaving or silence.
    ASSERT_EQ(::send(pair.far, c.sent.data(), c.sent.size(), MSG_NOSIGNAL), static_cast<ssize_t>(c.sent.size()));
    if (c.peerLeaves) {
      ::close(pair.far);
    }
    // The deadline ends the wait for a peer that stays; one that left ends it at once.
    EXPECT_FALSE(receiver.receive(std::chrono::steady_clock::now() + std::chrono::milliseconds{200}).has_value());
    // For a peer that stays, the close comes only after receive returns, so the 200 ms deadline is
    // the only thing that can end the wait.
    if (!c.peerLeaves) {
      ::close(pair.far);
    }
  }
}

TEST(FrameChannel, SendingToAPeerThatLeftFailsWithoutSIGPIPE) {
  const SocketPair pair;
  FrameChannel sender(pair.near);
  ::close(pair.far);
  // SIGPIPE's default action would end this test process.
  EXPECT_FALSE(sender.send(Frame{Kind::applied, {}}, servicetest::deadline()));
}

}  // namespace
