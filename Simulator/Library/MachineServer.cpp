// The simulator's socket server (Library/MachineServer.hpp): a poll loop over the listening socket,
// its clients and a wake-up descriptor for stopping.
#include "Library/MachineServer.hpp"

#include <IOKit/IOKitLib.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>

#include <standin/Wire.hpp>

#include "Library/Control.hpp"

namespace nimsim {

namespace {

using standin::Bytes;
namespace wire = standin::wire;

// A client that starts a frame and stalls must not hold up everyone else for long.
constexpr int kFrameTimeoutSeconds = 2;
// The listener's backlog and the most clients served at once; a connection beyond kMaxClients is
// closed on accept.
constexpr int kListenBacklog = 16;
constexpr std::size_t kMaxClients = 64;
constexpr std::size_t kMaxControlArguments = 256;

// Copies the path with its terminating zero; a path as long as sun_path is refused because the
// zero would not fit.
bool fillAddress(const std::string& path, sockaddr_un& address) {
  address = sockaddr_un{};
  address.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof address.sun_path) {
    return false;
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return true;
}

// Connect succeeds only when a server is listening; a socket file left behind by a stopped server
// refuses the connection.
bool someoneAnswers(const sockaddr_un& address) {
  const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (probe < 0) {
    return false;
  }
  const bool answered = ::connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;  // NOLINT
  ::close(probe);
  return answered;
}

// Probing before unlinking means a running simulator's socket is never deleted; unlinking before
// bind is needed because bind fails on an existing file.
int listenAt(const std::string& path, std::string& error) {
  sockaddr_un address{};
  if (!fillAddress(path, address)) {
    error = "socket path too long: " + path;
    return -1;
  }
  std::error_code ignored;
  // Errors here are ignored; a directory that could not be made then shows up as the bind error
  // below.
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ignored);
  if (someoneAnswers(address)) {
    error = "another simulator already serves " + path;
    return -1;
  }
  ::unlink(path.c_str());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||  // NOLINT
      ::listen(fd, kListenBacklog) != 0) {
    error = "cannot listen on " + path + ": " + std::strerror(errno);
    if (fd >= 0) {
      ::close(fd);
    }
    return -1;
  }
  return fd;
}

// The reply to one machine-call or control request; none for a malformed request.
class Session {
 public:
  explicit Session(SimulatedMac& mac) : mac_(mac) {}
  ~Session() {
    // A daemon that went away without closing its user client must not leave it counted as open.
    for (; openUserClients_ > 0; --openUserClients_) {
      mac_.closeUserClient();
    }
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  std::optional<Bytes> reply(const Bytes& request);

 private:
  std::optional<Bytes> callStructMethod(wire::Reader& reader);
  std::optional<Bytes> control(wire::Reader& reader);

  SimulatedMac& mac_;
  int openUserClients_ = 0;
};

// Fields are selector, input blob and output capacity; the capacity is bounded by kMaxFrameBytes
// before the buffer is allocated, so one call cannot make the server allocate more than 1 MiB for
// output.
std::optional<Bytes> Session::callStructMethod(wire::Reader& reader) {
  auto selector = reader.u32();
  auto input = reader.blob();
  auto capacity = reader.i64();
  if (!selector || !input || !capacity || *capacity < 0 ||
      *capacity > static_cast<std::int64_t>(wire::kMaxFrameBytes)) {
    return std::nullopt;
  }
  Bytes output(static_cast<std::size_t>(*capacity));
  std::size_t outputSize = output.size();
  const int status = mac_.callStructMethod(*selector, input->data(), input->size(), output.data(), &outputSize);
  // A failed call returns no output bytes; on success the reported size is clamped to the buffer.
  output.resize(status == kIOReturnSuccess ? std::min(outputSize, output.size()) : 0);
  wire::Writer writer;
  writer.i32(status);
  writer.blob(output);
  return writer.bytes();
}

// At most 256 arguments, each a text field; any short field makes the whole request malformed and
// nothing is run.
std::optional<Bytes> Session::control(wire::Reader& reader) {
  auto count = reader.u32();
  if (!count || *count > kMaxControlArguments) {
    return std::nullopt;
  }
  std::vector<std::string> arguments;
  for (std::uint32_t i = 0; i < *count; ++i) {
    auto argument = reader.text();
    if (!argument) {
      return std::nullopt;
    }
    arguments.push_back(std::move(*argument));
  }
  const ControlReply result = runControl(mac_, arguments);
  wire::Writer writer;
  writer.u8(result.ok ? 1 : 0);
  writer.text(result.text);
  return writer.bytes();
}

// A request is an Op byte followed by that call's fields; a malformed field or an unknown Op gives
// none, which serve answers by dropping the client.
std::optional<Bytes> Session::reply(const Bytes& request) {
  wire::Reader reader(request);
  auto op = reader.u8();
  if (!op) {
    return std::nullopt;
  }
  wire::Writer writer;
  switch (static_cast<wire::Op>(*op)) {
    case wire::Op::hasService: {
      auto className = reader.text();
      if (!className) {
        return std::nullopt;
      }
      writer.u8(mac_.hasService(*className) ? 1 : 0);
      return writer.bytes();
    }
    case wire::Op::openUserClient: {
      auto className = reader.text();
      auto type = reader.u32();
      if (!className || !type) {
        return std::nullopt;
      }
      const int status = mac_.openUserClient(*className, *type);
      // Only successful opens are counted, so the destructor closes exactly those this client left
      // open.
      openUserClients_ += status == kIOReturnSuccess ? 1 : 0;
      writer.i32(status);
      return writer.bytes();
    }
    case wire::Op::callStructMethod:
      return callStructMethod(reader);
    case wire::Op::closeUserClient:
      // A close without a matching open in this session is answered but not passed on, so one
      // client cannot close another's user client.
      if (openUserClients_ > 0) {
        --openUserClients_;
        mac_.closeUserClient();
      }
      writer.u8(0);
      return writer.bytes();
    case wire::Op::hidServices: {
      auto page = reader.i64();
      auto usage = reader.i64();
      if (!page || !usage) {
        return std::nullopt;
      }
      writer.services(mac_.hidServices(*page, *usage));
      return writer.bytes();
    }
    case wire::Op::powerSnapshot:
      writer.snapshot(mac_.powerSnapshot());
      return writer.bytes();
    case wire::Op::registryProperty: {
      auto className = reader.text();
      auto key = reader.text();
      if (!className || !key) {
        return std::nullopt;
      }
      writer.optionalProperty(mac_.registryProperty(*className, *key));
      return writer.bytes();
    }
    case wire::Op::control:
      return control(reader);
  }
  return std::nullopt;
}

void blockStopSignals() {
  // The program waits for SIGTERM and SIGINT on its main thread; this thread must never take them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

}  // namespace

// Listener first, then the wake-up eventfd; if the eventfd fails, the listener and its socket file
// are removed again.
std::unique_ptr<MachineServer> MachineServer::start(std::shared_ptr<SimulatedMac> mac, const std::string& path,
                                                    std::string& error) {
  const int listener = listenAt(path, error);
  if (listener < 0) {
    return nullptr;
  }
  const int wakeup = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeup < 0) {
    error = std::string("cannot create an eventfd: ") + std::strerror(errno);
    ::close(listener);
    ::unlink(path.c_str());
    return nullptr;
  }
  return std::unique_ptr<MachineServer>(new MachineServer(std::move(mac), path, listener, wakeup));
}

MachineServer::MachineServer(std::shared_ptr<SimulatedMac> mac, std::string path, int listener, int wakeup)
    : mac_(std::move(mac)), path_(std::move(path)), listener_(listener), wakeup_(wakeup) {
  // The serving thread starts in the constructor, after every field it uses has been initialised,
  // so the server is live as soon as start returns.
  thread_ = std::thread([this] {
    blockStopSignals();
    serve();
  });
}

MachineServer::~MachineServer() {
  stop();
}

// Writing to the eventfd wakes poll; descriptors are closed and the file removed only after join,
// so the thread never uses a closed descriptor, and a second call returns at once because the
// thread is no longer joinable.
void MachineServer::stop() {
  if (!thread_.joinable()) {
    return;
  }
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t written = ::write(wakeup_, &one, sizeof one);
  thread_.join();
  ::close(listener_);
  ::close(wakeup_);
  ::unlink(path_.c_str());
}

void MachineServer::serve() {
  std::map<int, std::unique_ptr<Session>> clients;
  for (;;) {
    // The watched list is rebuilt on each pass: index 0 is the wake-up, 1 the listener, then one
    // entry per client in map order.
    std::vector<pollfd> watched{{wakeup_, POLLIN, 0}, {listener_, POLLIN, 0}};
    for (const auto& [fd, session] : clients) {
      watched.push_back({fd, POLLIN, 0});
    }
    // A poll error other than EINTR ends serving just as a stop does.
    if (::poll(watched.data(), watched.size(), -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      break;
    }
    // Any event on the wake-up ends serving, even with client requests still waiting.
    if (watched[0].revents != 0) {
      break;
    }
    if ((watched[1].revents & POLLIN) != 0) {
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client >= 0 && clients.size() >= kMaxClients) {
        ::close(client);
      } else if (client >= 0) {
        // Frames are read and written whole on this single thread, so these timeouts bound how
        // long one stalled client can block the rest.
        const timeval timeout{kFrameTimeoutSeconds, 0};
        ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        ::setsockopt(client, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
        clients.emplace(client, std::make_unique<Session>(*mac_));
      }
    }
    // Clients accepted on this pass are not in watched yet; they are served from the next pass.
    for (std::size_t i = 2; i < watched.size(); ++i) {
      if (watched[i].revents == 0) {
        continue;
      }
      const int fd = watched[i].fd;
      // Any event, a hang-up included, leads to a frame read; a failed read, a malformed request
      // or a failed send drops the client, and its Session destructor closes any user clients it
      // left open.
      std::optional<Bytes> request = wire::receiveFrame(fd);
      std::optional<Bytes> reply = request ? clients.at(fd)->reply(*request) : std::nullopt;
      if (!reply || !wire::sendFrame(fd, *reply)) {
        clients.erase(fd);
        ::close(fd);
      }
    }
  }
  // Sockets of clients still connected are closed here; their Sessions go with the map.
  for (const auto& [fd, session] : clients) {
    ::close(fd);
  }
}

}  // namespace nimsim
