// Who is on the other end of a control-socket connection, and whether that peer may use the daemon.
// Off Apple this stands in for the code-signing requirement: root, or a member of the client group.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace nimbrel {

// The credentials the kernel recorded when the peer connected.
struct PeerCredentials {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;  // supplementary groups
};

// The peer of a connected local socket; none when the kernel does not say.
std::optional<PeerCredentials> peerCredentials(int socket);

// The ID of a group by name; none when no such group exists.
std::optional<gid_t> groupID(const std::string& name);

// Root always; anyone else only as a member (primary or supplementary) of an existing client group.
bool satisfiesClientRequirement(const PeerCredentials& peer, std::optional<gid_t> clientGroup);

}  // namespace nimbrel
