// The stand-in listener: the socket file, the accepting thread, the peer check and the bound on
// connections. Every thread it starts has SIGTERM and SIGINT blocked, so those signals always reach
// the daemon's signal sources on the main queue and never an arbitrary thread.
#include "Helper/StandInListener.hpp"

#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <optional>
#include <system_error>
#include <utility>

#include "Helper/StandInListenerConnection.hpp"
#include "Helper/StandInListenerPeer.hpp"
#include "Shared/Identity/ControlWire.hpp"
#include "nimbrel/BuildSettings.hpp"

namespace nimbrel {

struct StandInListener::State {
  std::filesystem::path socketPath;
  PeerRequirement requirement{build::kClientGroup};
  ControlRequests requests;
  std::optional<gid_t> clientGroup;
  int listening = -1;
  std::atomic<bool> stopping{false};
  std::atomic<std::size_t> connections{0};
};

namespace {

// Pause after an accept failure that would repeat at once (out of descriptors), so the thread waits
// for one to free instead of spinning.
constexpr auto kAcceptRetryPause = std::chrono::milliseconds{100};

// Thread names (at most 15 characters), so the listener's threads can be told apart in ps and /proc.
constexpr const char* kAcceptThreadName = "nimbrel-accept";
constexpr const char* kConnectionThreadName = "nimbrel-client";

// Starts `work` on a new thread that has SIGTERM and SIGINT blocked from its first instruction: the
// mask is inherited, so it is set on the creating thread around the creation. None when the system
// has no thread to give.
template <typename Work>
std::optional<std::thread> startThreadWithStopSignalsBlocked(Work&& work) {
  sigset_t stopSignals;
  sigset_t previous;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, &previous);
  std::optional<std::thread> thread;
  try {
    thread.emplace(std::forward<Work>(work));
  } catch (const std::system_error&) {
    thread.reset();
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return thread;
}

std::optional<sockaddr_un> socketAddress(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string& text = path.native();
  if (text.empty() || text.size() >= sizeof(address.sun_path)) {
    return std::nullopt;
  }
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return address;
}

// A socket left by an earlier run is in the way of bind; anything else at the path is not ours.
void removeStaleSocket(const std::filesystem::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode)) {
    ::unlink(path.c_str());
  }
}

// Mode and group are set between bind and listen: until listen, nobody can connect, so there is no
// moment at which the file is open to more than root and the client group.
bool restrictSocketFile(const std::filesystem::path& path, std::optional<gid_t> clientGroup) {
  if (::chmod(path.c_str(), StandInListener::kSocketMode) != 0) {
    return false;
  }
  return !clientGroup || ::chown(path.c_str(), static_cast<uid_t>(-1), *clientGroup) == 0;
}

int makeListeningSocket(const std::filesystem::path& path, std::optional<gid_t> clientGroup) {
  const auto address = socketAddress(path);
  if (!address) {
    return -1;
  }
  std::error_code ignored;
  std::filesystem::create_directories(path.parent_path(), ignored);
  removeStaleSocket(path);
  const int listening = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listening < 0) {
    return -1;
  }
  const bool ready = ::bind(listening, reinterpret_cast<const sockaddr*>(&*address), sizeof(*address)) == 0 &&
                     restrictSocketFile(path, clientGroup) && ::listen(listening, SOMAXCONN) == 0;
  if (!ready) {
    ::close(listening);
    removeStaleSocket(path);
    return -1;
  }
  return listening;
}

}  // namespace

std::unique_ptr<StandInListener> StandInListener::forMachService(std::string_view machServiceName) {
  return std::make_unique<StandInListener>(std::filesystem::path(ControlWire::socketPath(machServiceName)));
}

StandInListener::StandInListener(std::filesystem::path socketPath) : state_(std::make_shared<State>()) {
  state_->socketPath = std::move(socketPath);
}

StandInListener::~StandInListener() {
  if (!acceptor_.joinable()) {
    return;
  }
  state_->stopping = true;
  // Wakes the blocked accept; the descriptor is closed only once the thread no longer uses it.
  ::shutdown(state_->listening, SHUT_RDWR);
  acceptor_.join();
  ::close(state_->listening);
  removeStaleSocket(state_->socketPath);
}

void StandInListener::setClientRequirement(PeerRequirement requirement) {
  state_->requirement = std::move(requirement);
}

void StandInListener::setDelegate(ControlRequests requests) {
  state_->requests = std::move(requests);
}

bool StandInListener::resume() {
  if (acceptor_.joinable() || !state_->requests.fetchStatus || !state_->requests.applyConfig) {
    return false;
  }
  state_->clientGroup = groupID(state_->requirement.clientGroup);
  state_->listening = makeListeningSocket(state_->socketPath, state_->clientGroup);
  if (state_->listening < 0) {
    return false;
  }
  auto thread = startThreadWithStopSignalsBlocked([state = state_] {
    ::pthread_setname_np(::pthread_self(), kAcceptThreadName);
    acceptConnections(state);
  });
  if (!thread) {
    ::close(state_->listening);
    state_->listening = -1;
    removeStaleSocket(state_->socketPath);
    return false;
  }
  acceptor_ = std::move(*thread);
  return true;
}

const std::filesystem::path& StandInListener::socketPath() const {
  return state_->socketPath;
}

void StandInListener::acceptConnections(const std::shared_ptr<State>& state) {
  while (!state->stopping) {
    const int socket = ::accept4(state->listening, nullptr, nullptr, SOCK_CLOEXEC);
    if (socket < 0) {
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        std::this_thread::sleep_for(kAcceptRetryPause);
      }
      continue;
    }
    admit(state, FrameChannel(socket), socket);
  }
}

void StandInListener::admit(const std::shared_ptr<State>& state, FrameChannel channel, int socket) {
  const auto peer = peerCredentials(socket);
  if (!peer || !satisfiesClientRequirement(*peer, state->clientGroup)) {
    return;
  }
  if (state->connections.fetch_add(1) >= kMaxConnections) {
    state->connections.fetch_sub(1);
    return;
  }
  auto thread = startThreadWithStopSignalsBlocked([state, connection = std::move(channel)]() mutable {
    ::pthread_setname_np(::pthread_self(), kConnectionThreadName);
    StandInListenerConnection(std::move(connection), state->requests, kRequestTimeout, kReplyTimeout).serve();
    state->connections.fetch_sub(1);
  });
  if (!thread) {
    state->connections.fetch_sub(1);
    return;
  }
  thread->detach();
}

ControlRequests ControlRequests::of(const HelperService& service) {
  return ControlRequests{[&service](HelperService::StatusReply reply) { service.fetchStatus(std::move(reply)); },
                         [&service](std::string_view data, HelperService::ApplyReply reply) {
                           service.applyConfig(data, std::move(reply));
                         }};
}

}  // namespace nimbrel
