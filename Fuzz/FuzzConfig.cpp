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
  const auto config = FanConfig::decode(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!config) {
    return 0;
  }
  const auto text = nimbrel::writeJsonCompact(config->toJson());
  require(text.has_value());
  const auto again = FanConfig::decode(*text);
  require(again.has_value() && *again == *config);
  // The document's own speeds serve as hardware limits, so odd and crossed limits are tried too.
  const FanConfig once = config->sanitized(config->minRPM, config->maxRPM);
  require(once.sanitized(config->minRPM, config->maxRPM) == once);
  require(nimbrel::writeJsonFileLayout(once.toJson()).has_value());
  return 0;
}
