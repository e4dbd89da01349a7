// nimbrel-sim's sub-commands: serve the simulated Mac, or talk to the one that is serving.
#pragma once

#include <string>
#include <vector>

namespace nimsim {

// Each takes the arguments after its own name and returns the process's exit status.
int serveCommand(const std::vector<std::string>& arguments);
int setCommand(const std::vector<std::string>& arguments);
int stateCommand(const std::vector<std::string>& arguments);

}  // namespace nimsim
