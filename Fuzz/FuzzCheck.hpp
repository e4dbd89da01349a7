// What a fuzz target does when a property it checks does not hold: stop at once, so libFuzzer keeps
// the input that broke it.
#pragma once

#include <cstdlib>
#include <optional>
#include <string_view>

namespace nimbrelfuzz {

inline void require(bool holds) {
  if (!holds) {
    std::abort();
  }
}

// Reads `bytes` as a Record; what reads must write (with `encode`) and read back as the same record.
template <typename Record, typename Encode>
std::optional<Record> readAndRoundTrip(std::string_view bytes, Encode encode) {
  std::optional<Record> record = Record::decode(bytes);
  if (record) {
    const auto text = encode(*record);
    require(text.has_value());
    const std::optional<Record> again = Record::decode(*text);
    require(again.has_value() && *again == *record);
  }
  return record;
}

}  // namespace nimbrelfuzz
