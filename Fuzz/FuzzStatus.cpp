// Any bytes as a status document: the strict reader never fails badly, and what it accepts writes back
// and reads again unchanged.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "FuzzCheck.hpp"
#include "Shared/Model/FanStatus.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using nimbrel::FanStatus;
  using nimbrelfuzz::require;
  const auto status = FanStatus::decode(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!status) {
    return 0;
  }
  const auto text = status->encode();
  require(text.has_value());
  const auto again = FanStatus::decode(*text);
  require(again.has_value() && *again == *status);
  return 0;
}
