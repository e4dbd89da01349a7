// Any bytes as a status document: the strict reader never fails badly, and what it accepts writes back
// and reads again unchanged.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "FuzzCheck.hpp"
#include "Shared/Model/FanStatus.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using nimbrel::FanStatus;
  (void)nimbrelfuzz::readAndRoundTrip<FanStatus>(std::string_view(reinterpret_cast<const char*>(data), size),
                                                 [](const FanStatus& read) { return read.encode(); });
  return 0;
}
