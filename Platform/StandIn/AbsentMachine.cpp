// A Mac without any service: what the stand-in serves when the simulator cannot be reached.
#include "AbsentMachine.hpp"

#include <IOKit/IOKitLib.h>

namespace standin {

bool AbsentMachine::hasService(std::string_view /*className*/) {
  return false;
}

int AbsentMachine::openUserClient(std::string_view /*className*/, std::uint32_t /*type*/) {
  return kIOReturnNoDevice;
}

int AbsentMachine::callStructMethod(std::uint32_t /*selector*/, const std::uint8_t* /*input*/,
                                    std::size_t /*inputSize*/, std::uint8_t* /*output*/, std::size_t* /*outputSize*/) {
  return kIOReturnNotOpen;
}

void AbsentMachine::closeUserClient() {}

std::optional<std::vector<HIDService>> AbsentMachine::hidServices(std::int64_t /*usagePage*/, std::int64_t /*usage*/) {
  return std::nullopt;
}

std::optional<PowerSnapshot> AbsentMachine::powerSnapshot() {
  return std::nullopt;
}

std::optional<PropertyValue> AbsentMachine::registryProperty(std::string_view /*className*/, std::string_view /*key*/) {
  return std::nullopt;
}

}  // namespace standin
