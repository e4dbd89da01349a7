// Any bytes as a configuration document: reading never fails badly, what is read writes back and reads
// again unchanged, and sanitising it twice gives what sanitising once gave.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "FuzzCheck.hpp"
#include "Shared/Model/FanConfig.hpp"
#include "Shared/Model/Json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using nimbrel::FanConfig;
  using nimbrelfuzz::require;
  const auto config = nimbrelfuzz::readAndRoundTrip<FanConfig>(
      std::string_view(reinterpret_cast<const char*>(data), size),
      [](const FanConfig& read) { return nimbrel::writeJsonCompact(read.toJson()); });
  if (!config) {
    return 0;
  }
  // The document's own speeds serve as hardware limits, so odd and crossed limits are tried too.
  const FanConfig once = config->sanitized(config->minRPM, config->maxRPM);
  require(once.sanitized(config->minRPM, config->maxRPM) == once);
  require(nimbrel::writeJsonFileLayout(once.toJson()).has_value());
  return 0;
}
