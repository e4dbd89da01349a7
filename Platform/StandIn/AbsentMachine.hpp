// The machine the stand-in falls back to when no simulator answers: a Mac without any service, so
// opening the SMC fails cleanly and every sensor reads as unavailable.
#pragma once

#include "standin/Machine.hpp"

namespace standin {

// A machine without any service: no AppleSMC, no HID list, no power snapshot, no registry entries.
class AbsentMachine final : public Machine {
 public:
  bool hasService(std::string_view className) override;
  int openUserClient(std::string_view className, std::uint32_t type) override;
  int callStructMethod(std::uint32_t selector, const std::uint8_t* input, std::size_t inputSize, std::uint8_t* output,
                       std::size_t* outputSize) override;
  void closeUserClient() override;
  std::optional<std::vector<HIDService>> hidServices(std::int64_t usagePage, std::int64_t usage) override;
  std::optional<PowerSnapshot> powerSnapshot() override;
  std::optional<PropertyValue> registryProperty(std::string_view className, std::string_view key) override;
};

}  // namespace standin
