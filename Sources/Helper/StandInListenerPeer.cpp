// Peer credentials from the kernel and the client rule over them.
#include "Helper/StandInListenerPeer.hpp"

#include <grp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace nimbrel {

namespace {

// Upper bound of a group database entry we are prepared to read (names plus member lists).
constexpr std::size_t kMaxGroupEntryBytes = std::size_t{1} << 20;

// The supplementary groups as the kernel captured them at connect time. Unlike a look-up through the
// peer's pid, this cannot be fooled by the peer exiting and its pid being reused.
std::optional<std::vector<gid_t>> peerGroups(int socket) {
  std::vector<gid_t> groups(16);
  while (true) {
    auto length = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
    if (::getsockopt(socket, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &length) == 0) {
      groups.resize(length / sizeof(gid_t));
      return groups;
    }
    // On ERANGE the kernel reports the size it needs in `length`.
    if (errno != ERANGE || length / sizeof(gid_t) <= groups.size()) {
      return std::nullopt;
    }
    groups.resize(length / sizeof(gid_t));
  }
}

}  // namespace

std::optional<PeerCredentials> peerCredentials(int socket) {
  ucred credentials{};
  socklen_t length = sizeof(credentials);
  if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 || length != sizeof(credentials)) {
    return std::nullopt;
  }
  // Without the supplementary groups (a kernel too old to report them) only the primary group counts,
  // which can refuse a member but never admits anyone else.
  return PeerCredentials{credentials.uid, credentials.gid, peerGroups(socket).value_or(std::vector<gid_t>{})};
}

std::optional<gid_t> groupID(const std::string& name) {
  std::vector<char> buffer(1024);
  while (buffer.size() <= kMaxGroupEntryBytes) {
    group entry{};
    group* found = nullptr;
    const int error = ::getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found);
    if (error == ERANGE) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (error != 0 || found == nullptr) {
      return std::nullopt;
    }
    return found->gr_gid;
  }
  return std::nullopt;
}

bool satisfiesClientRequirement(const PeerCredentials& peer, std::optional<gid_t> clientGroup) {
  if (peer.uid == 0) {
    return true;
  }
  if (!clientGroup) {
    return false;
  }
  return peer.gid == *clientGroup ||
         std::find(peer.groups.begin(), peer.groups.end(), *clientGroup) != peer.groups.end();
}

}  // namespace nimbrel
