// Serves a simulated Mac on a local stream socket: the stand-in's machine calls and nimbrel-sim's
// control requests, one request and one reply per frame (standin/Wire.hpp), from one thread of its own.
#pragma once

#include <memory>
#include <string>
#include <thread>

#include "Library/SimulatedMac.hpp"

namespace nimsim {

class MachineServer {
 public:
  // Listens at `path`, creating its folder; null (with `error` set) when it cannot. A stale socket
  // file is replaced; a path where another server answers is refused.
  static std::unique_ptr<MachineServer> start(std::shared_ptr<SimulatedMac> mac, const std::string& path,
                                              std::string& error);
  // Stops serving: every connection is closed and the socket file removed.
  ~MachineServer();
  MachineServer(const MachineServer&) = delete;
  MachineServer& operator=(const MachineServer&) = delete;

  void stop();
  const std::string& path() const { return path_; }

 private:
  MachineServer(std::shared_ptr<SimulatedMac> mac, std::string path, int listener, int wakeup);
  void serve();

  std::shared_ptr<SimulatedMac> mac_;
  std::string path_;
  int listener_;
  int wakeup_;
  std::thread thread_;
};

}  // namespace nimsim
