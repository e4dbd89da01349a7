// The Machine that forwards every call to the simulator program over its socket (standin/SocketMachine.hpp).
#include "standin/SocketMachine.hpp"

#include <IOKit/IOKitLib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "standin/Wire.hpp"

namespace standin {

namespace {

// A simulator that stops answering must not hold the daemon's main queue for ever.
constexpr int kReplyTimeoutSeconds = 5;

// Returns a connected stream socket's descriptor, or -1 on failure. A path of sizeof sun_path
// characters or more is refused because the copy includes the terminating zero byte. An empty
// path, or a failed socket or connect call, also gives -1, and a descriptor whose connect fails is
// closed first.
int openSocket(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof address.sun_path) {
    return -1;
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return -1;
  }
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {  // NOLINT
    ::close(fd);
    return -1;
  }
  // With these timeouts a stalled recv or send fails after five seconds. request then treats that
  // failure like any other broken stream.
  const timeval timeout{kReplyTimeoutSeconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  return fd;
}

// Every request begins with its op code as one byte. The arguments are appended after it in the
// order the simulator reads them.
wire::Writer requestFor(wire::Op op) {
  wire::Writer writer;
  writer.u8(static_cast<std::uint8_t>(op));
  return writer;
}

}  // namespace

// Returns null when the socket cannot be opened, so a constructed SocketMachine always starts with
// a valid descriptor.
std::unique_ptr<SocketMachine> SocketMachine::connect(const std::string& path) {
  const int fd = openSocket(path);
  if (fd < 0) {
    return nullptr;
  }
  return std::unique_ptr<SocketMachine>(new SocketMachine(fd));
}

SocketMachine::SocketMachine(int fd) : fd_(fd) {}

// fd_ is already -1 when a failed request has closed the socket, so it is never closed twice.
SocketMachine::~SocketMachine() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

bool SocketMachine::connected() {
  std::lock_guard lock(mutex_);
  return fd_ >= 0;
}

// Each call holds the mutex from send to receive, so concurrent callers cannot interleave frames
// or take each other's replies. After the first send or receive failure the descriptor is closed,
// and every later call returns nullopt at once.
std::optional<Bytes> SocketMachine::request(const Bytes& payload) {
  std::lock_guard lock(mutex_);
  if (fd_ < 0) {
    return std::nullopt;
  }
  std::optional<Bytes> reply;
  if (wire::sendFrame(fd_, payload)) {
    reply = wire::receiveFrame(fd_);
  }
  if (!reply) {
    // Requests and replies pair up by order only; after a failure the stream cannot be trusted again.
    ::close(fd_);
    fd_ = -1;
  }
  return reply;
}

// A dead connection and a reply too short to hold the byte both answer false, as if no such
// service existed.
bool SocketMachine::hasService(std::string_view className) {
  wire::Writer writer = requestFor(wire::Op::hasService);
  writer.text(className);
  std::optional<Bytes> reply = request(writer.bytes());
  if (!reply) {
    return false;
  }
  wire::Reader reader(*reply);
  return reader.u8().value_or(0) != 0;
}

// A dead connection reports kIOReturnNoDevice, which looks like a Mac without the service. A reply
// without a status reports kIOReturnError.
int SocketMachine::openUserClient(std::string_view className, std::uint32_t type) {
  wire::Writer writer = requestFor(wire::Op::openUserClient);
  writer.text(className);
  writer.u32(type);
  std::optional<Bytes> reply = request(writer.bytes());
  if (!reply) {
    return kIOReturnNoDevice;
  }
  wire::Reader reader(*reply);
  return reader.i32().value_or(kIOReturnError);
}

// Sends the selector, the input bytes and the caller's capacity, and expects a status followed by
// the written bytes. A reply larger than the capacity is refused and leaves output and *outputSize
// untouched. For example, a capacity of 32 with 40 bytes written returns kIOReturnError.
// outputSize must not be null.
int SocketMachine::callStructMethod(std::uint32_t selector, const std::uint8_t* input, std::size_t inputSize,
                                    std::uint8_t* output, std::size_t* outputSize) {
  wire::Writer writer = requestFor(wire::Op::callStructMethod);
  writer.u32(selector);
  writer.blob(std::span<const std::uint8_t>(input, inputSize));
  writer.i64(static_cast<std::int64_t>(*outputSize));
  std::optional<Bytes> reply = request(writer.bytes());
  if (!reply) {
    return kIOReturnError;
  }
  wire::Reader reader(*reply);
  std::optional<std::int32_t> status = reader.i32();
  std::optional<Bytes> written = reader.blob();
  if (!status || !written || written->size() > *outputSize) {
    return kIOReturnError;
  }
  std::memcpy(output, written->data(), written->size());
  *outputSize = written->size();
  return *status;
}

void SocketMachine::closeUserClient() {
  // The reply is ignored; a failed exchange only closes the socket.
  request(requestFor(wire::Op::closeUserClient).bytes());
}

std::optional<std::vector<HIDService>> SocketMachine::hidServices(std::int64_t usagePage, std::int64_t usage) {
  wire::Writer writer = requestFor(wire::Op::hidServices);
  writer.i64(usagePage);
  writer.i64(usage);
  std::optional<Bytes> reply = request(writer.bytes());
  if (!reply) {
    return std::nullopt;
  }
  wire::Reader reader(*reply);
  // The reader's outer optional is empty for a malformed reply. value_or flattens that into none,
  // the same answer as a machine that hands out no list.
  return reader.services().value_or(std::nullopt);
}

std::optional<PowerSnapshot> SocketMachine::powerSnapshot() {
  std::optional<Bytes> reply = request(requestFor(wire::Op::powerSnapshot).bytes());
  if (!reply) {
    return std::nullopt;
  }
  wire::Reader reader(*reply);
  // A malformed reply is flattened into none here as well, which callers see as no snapshot.
  return reader.snapshot().value_or(std::nullopt);
}

std::optional<PropertyValue> SocketMachine::registryProperty(std::string_view className, std::string_view key) {
  wire::Writer writer = requestFor(wire::Op::registryProperty);
  writer.text(className);
  writer.text(key);
  std::optional<Bytes> reply = request(writer.bytes());
  if (!reply) {
    return std::nullopt;
  }
  wire::Reader reader(*reply);
  // A malformed reply and a missing property both come back as none.
  return reader.optionalProperty().value_or(std::nullopt);
}

}  // namespace standin
