// Chooses and keeps the machine behind the stand-in's calls (standin/Machine.hpp, standin/SocketMachine.hpp).
#include "CurrentMachine.hpp"

#include <mutex>
#include <string>

#include "AbsentMachine.hpp"
#include "standin/SocketMachine.hpp"
#include "standin/Wire.hpp"

namespace standin {

namespace {

struct Selection {
  std::mutex mutex;
  std::shared_ptr<Machine> machine;
  std::string socketPath = wire::kMachineSocketPath;
};

// Leaked on purpose: calls may still arrive from other threads while exit() runs.
Selection& selection() {
  static auto* instance = new Selection();
  return *instance;
}

std::shared_ptr<Machine> connectOrAbsent(const std::string& path) {
  std::shared_ptr<Machine> connected = SocketMachine::connect(path);
  if (connected) {
    return connected;
  }
  return std::make_shared<AbsentMachine>();
}

}  // namespace

void installMachine(std::shared_ptr<Machine> machine) {
  std::lock_guard lock(selection().mutex);
  selection().machine = std::move(machine);
}

std::shared_ptr<Machine> installedMachine() {
  std::lock_guard lock(selection().mutex);
  return selection().machine;
}

void setMachineSocketPath(std::string path) {
  std::lock_guard lock(selection().mutex);
  selection().socketPath = std::move(path);
}

std::shared_ptr<Machine> currentMachine() {
  std::lock_guard lock(selection().mutex);
  if (!selection().machine) {
    selection().machine = connectOrAbsent(selection().socketPath);
  }
  return selection().machine;
}

}  // namespace standin
