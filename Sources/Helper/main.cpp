// NimbrelHelper's process entry: launchd starts it as root; it takes no options.
#include "Helper/Daemon.hpp"

int main(int argc, char** argv) {
  nimbrel::Daemon::run(argc, argv);
}
