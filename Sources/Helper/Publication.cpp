// The publication stage off Apple: the stand-in listener on the Mach service name's socket, with the
// peer-credential requirement, serving the one HelperService.
#include "Helper/Publication.hpp"

#include "Helper/HelperService.hpp"
#include "Helper/StandInListener.hpp"
#include "nimbrel/BuildSettings.hpp"

namespace nimbrel {

namespace {

// The process-wide listener and service. Deliberately never freed: they must outlive every work item
// and connection thread, and nothing may be torn down while exit() runs from the main queue.
StandInListener* listener = nullptr;
HelperService* service = nullptr;

}  // namespace

void publishControlInterface(FanController& controller) {
  listener = StandInListener::forMachService(build::kMachServiceName).release();
  listener->setClientRequirement(PeerRequirement{build::kClientGroup});
  service = new HelperService(controller);
  listener->setDelegate(ControlRequests::of(*service));
  listener->resume();
}

}  // namespace nimbrel
