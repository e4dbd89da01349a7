// nimbrel-sim: serves a simulated Apple-silicon Mac to the stand-in platform and changes its scenario.
#include <iostream>
#include <string>
#include <vector>

#include "Program/Commands.hpp"

namespace {

// The usage text goes to standard error with exit status 2 when the command is missing or unknown,
// and to standard output with status 0 when help is asked for.
constexpr const char* kUsage =
    "usage: nimbrel-sim <command> [options]\n"
    "\n"
    "commands:\n"
    "  serve   serve the simulated Mac until SIGTERM or SIGINT\n"
    "  set     change the running simulator's scenario (NAME=VALUE…)\n"
    "  state   print the running simulator's state as one JSON object\n"
    "\n"
    "Run 'nimbrel-sim <command> --help' for a command's options.\n";

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv + 1, argv + argc);
  if (arguments.empty()) {
    std::cerr << kUsage;
    return 2;
  }
  // Copied, not referenced, because the erase below would invalidate a reference to the front
  // element.
  const std::string command = arguments.front();
  // Each sub-command gets only the arguments after its own name, e.g. "set A=1" passes just
  // {"A=1"}.
  arguments.erase(arguments.begin());
  if (command == "--help" || command == "-h" || command == "help") {
    std::cout << kUsage;
    return 0;
  }
  if (command == "serve") {
    return nimsim::serveCommand(arguments);
  }
  if (command == "set") {
    return nimsim::setCommand(arguments);
  }
  if (command == "state") {
    return nimsim::stateCommand(arguments);
  }
  std::cerr << "nimbrel-sim: unknown command '" << command << "'\n" << kUsage;
  return 2;
}
