// Connecting to the daemon's control socket and exchanging one request for one reply.
#include "nimbrelctl/ControlClient.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "Shared/Identity/ControlWire.hpp"
#include "Shared/Identity/FrameChannel.hpp"

namespace nimbrelctl {

namespace {

using nimbrel::FrameChannel;
using nimbrel::ControlWire::Frame;
using nimbrel::ControlWire::Kind;

// sun_path must hold the terminating NUL as well, so the path needs to be strictly shorter than
// the array; the memcpy below copies that NUL too.
std::variant<FrameChannel, Unreachable> connectTo(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof(address.sun_path)) {
    return Unreachable{"socket path is too long: " + path};
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return Unreachable{std::string("cannot make a socket: ") + std::strerror(errno)};
  }
  FrameChannel channel(fd);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    return Unreachable{"cannot reach the daemon at " + path + ": " + std::strerror(errno)};
  }
  return channel;
}

// Opens a new connection for each call. A single deadline covers both send and receive, so the
// whole exchange, not each step, is bounded by kAnswerTimeout (60 s).
std::variant<Frame, Unreachable> requestReply(const std::string& path, const Frame& request) {
  auto connected = connectTo(path);
  if (auto* failure = std::get_if<Unreachable>(&connected)) {
    return std::move(*failure);
  }
  auto& channel = std::get<FrameChannel>(connected);
  const auto deadline = std::chrono::steady_clock::now() + ControlClient::kAnswerTimeout;
  if (!channel.send(request, deadline)) {
    return Unreachable{"the daemon at " + path + " closed the connection before taking the request"};
  }
  auto reply = channel.receive(deadline);
  if (!reply) {
    return Unreachable{"the daemon at " + path + " closed the connection without an answer"};
  }
  return std::move(*reply);
}

// For a reply that arrived but whose kind is not one of those expected for the request that was
// sent.
Unreachable unexpected(const std::string& path) {
  return Unreachable{"the daemon at " + path + " gave an answer that does not fit the request"};
}

}  // namespace

ControlClient::ControlClient(std::string socketPath) : socketPath_(std::move(socketPath)) {}

// statusDocument gives its body, and statusUnavailable gives an empty optional that still counts
// as an answer. Any other kind is turned into Unreachable, in the same way as a failed exchange.
std::variant<std::optional<std::string>, Unreachable> ControlClient::fetchStatus() const {
  auto reply = requestReply(socketPath_, Frame{Kind::fetchStatus, {}});
  if (auto* failure = std::get_if<Unreachable>(&reply)) {
    return std::move(*failure);
  }
  auto& frame = std::get<Frame>(reply);
  switch (frame.kind) {
    case Kind::statusDocument:
      return std::optional<std::string>(std::move(frame.data));
    case Kind::statusUnavailable:
      return std::optional<std::string>();
    default:
      return unexpected(socketPath_);
  }
}

// The request body is a copy of data. applied maps to true, refused to false, and any other kind
// to Unreachable.
std::variant<bool, Unreachable> ControlClient::applyConfig(std::string_view data) const {
  auto reply = requestReply(socketPath_, Frame{Kind::applyConfig, std::string(data)});
  if (auto* failure = std::get_if<Unreachable>(&reply)) {
    return std::move(*failure);
  }
  switch (std::get<Frame>(reply).kind) {
    case Kind::applied:
      return true;
    case Kind::refused:
      return false;
    default:
      return unexpected(socketPath_);
  }
}

}  // namespace nimbrelctl
