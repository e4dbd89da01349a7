// The control interface's listener off Apple: a local socket for the daemon's Mach service name, served
// on the listener's own threads, one framed request at a time per connection. It takes the same steps
// as the platform's XPC listener: create for the name, set the client requirement, set who serves the
// requests, resume. The requirement is stood in by the peer's credentials (root or the client group).
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "Helper/HelperService.hpp"
#include "Shared/Identity/FrameChannel.hpp"

namespace nimbrel {

// What the listener hands each admitted request to: the daemon's HelperService (tests: a recorder).
// Each must call its reply exactly once, from any thread.
struct ControlRequests {
  std::function<void(HelperService::StatusReply reply)> fetchStatus;
  std::function<void(std::string_view data, HelperService::ApplyReply reply)> applyConfig;

  static ControlRequests of(const HelperService& service);
};

// Who may connect besides root: members (primary or supplementary) of this group.
struct PeerRequirement {
  std::string clientGroup;
};

class StandInListener {
 public:
  // Connections served at once; one more is closed as soon as it is accepted.
  static constexpr std::size_t kMaxConnections = 16;
  // A whole request frame must arrive within this after the previous reply (or the connect), so a
  // silent or stalled client gives its place back.
  static constexpr std::chrono::seconds kRequestTimeout{5};
  static constexpr std::chrono::seconds kReplyTimeout{5};
  // Mode of the socket file: root and the client group may connect.
  static constexpr unsigned kSocketMode = 0660;

  // A listener for the Mach service name, at ControlWire::socketPath(name).
  static std::unique_ptr<StandInListener> forMachService(std::string_view machServiceName);
  // A listener at this socket path.
  explicit StandInListener(std::filesystem::path socketPath);
  // Stops accepting and waits for the accepting thread; open connections end on their own. The daemon
  // never destroys its listener.
  ~StandInListener();
  StandInListener(const StandInListener&) = delete;
  StandInListener& operator=(const StandInListener&) = delete;

  void setClientRequirement(PeerRequirement requirement);
  void setDelegate(ControlRequests requests);
  // Makes the socket (its folder, mode kSocketMode, the client group when it exists) and starts
  // serving. false, with nothing served, when the socket cannot be made or the listener was resumed.
  bool resume();

  const std::filesystem::path& socketPath() const;

 private:
  struct State;
  static void acceptConnections(const std::shared_ptr<State>& state);
  // Gives an accepted connection its own thread, or closes it (before anything of it is read) when
  // the peer does not satisfy the requirement or the bound is reached.
  static void admit(const std::shared_ptr<State>& state, FrameChannel channel, int socket);

  std::shared_ptr<State> state_;
  std::thread acceptor_;
};

}  // namespace nimbrel
