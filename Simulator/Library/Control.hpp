// The scenario commands nimbrel-sim takes ("set NAME=VALUE…", "state") applied to a simulated Mac.
// A "set" is checked whole before anything is applied, so a bad assignment changes nothing.
#pragma once

#include <string>
#include <vector>

#include "Library/SimulatedMac.hpp"

namespace nimsim {

struct ControlReply {
  bool ok = false;
  std::string text;  // the state document, or a one-line refusal
};

ControlReply runControl(SimulatedMac& mac, const std::vector<std::string>& arguments);

// The names "set" accepts, one line each, for --help.
std::string settingsHelp();

}  // namespace nimsim
