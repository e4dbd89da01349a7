// Publishes the daemon's control interface at start-up: the listener for the Mach service name, its
// client requirement, the one HelperService and the delegate that exports it on every connection.
#pragma once

#include "Helper/FanController.hpp"

namespace nimbrel {

// Creates the listener, sets the client requirement, creates the service and the delegate, sets the
// delegate and resumes the listener. Everything it creates lives until the process exits; call it
// once, from the main thread, after the controller exists. It has no failure path.
void publishControlInterface(FanController& controller);

}  // namespace nimbrel
