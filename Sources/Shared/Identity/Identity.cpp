// The client requirement, assembled from the build settings.
#include "Shared/Identity/Identity.hpp"

#include "nimbrel/BuildSettings.hpp"

namespace nimbrel::Identity {

// Both identifiers go in unescaped: configure-time checks allow only characters that need no quoting
// (reverse-DNS for the bundle identifier, A-Z0-9 for the team).
std::string appRequirement() {
  std::string text = "anchor apple generic and identifier \"";
  text += build::kAppBundleIdentifier;
  text += "\" and certificate leaf[subject.OU] = \"";
  text += build::kTeamIdentifier;
  text += "\"";
  return text;
}

}  // namespace nimbrel::Identity
