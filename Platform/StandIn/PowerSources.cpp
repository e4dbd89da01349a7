// The stand-in's power-source calls: a snapshot object that owns its providing type text.
#include <IOKit/ps/IOPowerSources.h>

#include "CFObject.hpp"
#include "CurrentMachine.hpp"

namespace cf = standin::cf;

extern "C" {

CFTypeRef IOPSCopyPowerSourcesInfo(void) {
  std::optional<standin::PowerSnapshot> snapshot = standin::currentMachine()->powerSnapshot();
  if (!snapshot) {
    return nullptr;
  }
  const cf::String* type = nullptr;
  if (snapshot->providingType) {
    type = static_cast<const cf::String*>(cf::makeString(*snapshot->providingType));
  }
  return cf::adopt(new cf::PowerSnapshotObject(type));
}

// Returns NULL when the argument is not a snapshot object the lookup recognizes, or when the
// snapshot names no providing type. Otherwise it returns the string the snapshot itself holds and
// adds no reference, so the caller must not release it.
CFStringRef IOPSGetProvidingPowerSourceType(CFTypeRef snapshot) {
  const auto* found = cf::lookupAs<cf::PowerSnapshotObject>(snapshot, cf::Kind::powerSnapshot);
  if (found == nullptr || found->providingType == nullptr) {
    return nullptr;
  }
  return static_cast<CFStringRef>(static_cast<const void*>(found->providingType));
}

}  // extern "C"
