// Any bytes as the control socket's frame header and body: a body that decodes encodes back to the
// same bytes under a header that announces exactly its length.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "FuzzCheck.hpp"
#include "Shared/Identity/ControlWire.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace wire = nimbrel::ControlWire;
  using nimbrelfuzz::require;
  if (size >= wire::kHeaderBytes) {
    wire::Header header{};
    std::copy_n(data, wire::kHeaderBytes, header.begin());
    if (const auto length = wire::bodyLength(header)) {
      require(*length > 0 && *length <= wire::kMaxBodyBytes);
    }
  }
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const auto frame = wire::decodeBody(body);
  if (!frame) {
    return 0;
  }
  const auto encoded = wire::encode(*frame);
  require(encoded.has_value() && encoded->size() == wire::kHeaderBytes + body.size());
  require(std::string_view(*encoded).substr(wire::kHeaderBytes) == body);
  wire::Header header{};
  std::copy_n(encoded->begin(), wire::kHeaderBytes, header.begin());
  require(wire::bodyLength(header) == body.size());
  return 0;
}
