// Who may talk to the daemon: the code-signing requirement a connecting program must satisfy, built
// from the companion app's bundle identifier and the developer team fixed when the daemon is built.
#pragma once

#include <string>

namespace nimbrel::Identity {

// The requirement text, in the platform's code-signing requirement language: signed through Apple's
// authority, with the companion app's signing identifier and the team as the leaf certificate's OU.
std::string appRequirement();

}  // namespace nimbrel::Identity
