// The Machine that reaches the simulator program over its socket. Every call is one synchronous
// request and response; once the connection is lost every call fails: a kernel error for the SMC
// calls, nothing (no service, no list, no snapshot, no property) for the rest.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "standin/Machine.hpp"

namespace standin {

class SocketMachine final : public Machine {
 public:
  // Connects to a serving simulator; null when nothing accepts at `path`.
  static std::unique_ptr<SocketMachine> connect(const std::string& path);
  ~SocketMachine() override;
  SocketMachine(const SocketMachine&) = delete;
  SocketMachine& operator=(const SocketMachine&) = delete;

  bool connected();

  bool hasService(std::string_view className) override;
  int openUserClient(std::string_view className, std::uint32_t type) override;
  int callStructMethod(std::uint32_t selector, const std::uint8_t* input, std::size_t inputSize, std::uint8_t* output,
                       std::size_t* outputSize) override;
  void closeUserClient() override;
  std::optional<std::vector<HIDService>> hidServices(std::int64_t usagePage, std::int64_t usage) override;
  std::optional<PowerSnapshot> powerSnapshot() override;
  std::optional<PropertyValue> registryProperty(std::string_view className, std::string_view key) override;

  // A raw request to the simulator (its control requests); none when the connection is lost.
  std::optional<Bytes> request(const Bytes& payload);

 private:
  explicit SocketMachine(int fd);
  std::mutex mutex_;
  int fd_;
};

// Where the stand-in connects when no machine is installed (tests point it at their own server);
// applies at the next first use, i.e. after installMachine(nullptr).
void setMachineSocketPath(std::string path);

}  // namespace standin
