// The AppleSMC user client's 80-byte parameter block as the simulated SMC reads and answers it. Kept
// apart from the daemon's own encoder on purpose: the two must agree by the layout, not by shared code.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

namespace nimsim {

inline constexpr std::size_t kBlockBytes = 80;
inline constexpr std::size_t kBlockDataBytes = 32;

enum class SmcCommand : std::uint8_t { info = 9, read = 5, write = 6 };

struct SmcRequest {
  std::string key;  // four characters, the first from the code's most significant byte
  std::uint32_t dataSize = 0;
  std::uint8_t command = 0;
  std::array<std::uint8_t, kBlockDataBytes> data{};
};

struct SmcReply {
  std::uint32_t dataSize = 0;
  std::uint32_t dataType = 0;
  std::uint8_t result = 0;
  std::array<std::uint8_t, kBlockDataBytes> data{};
};

SmcRequest parseRequest(std::span<const std::uint8_t, kBlockBytes> block);
// The reply block; `request` supplies the key code and command echoed back.
std::array<std::uint8_t, kBlockBytes> buildReply(const SmcRequest& request, const SmcReply& reply);

// "flt " → its four characters as a big-endian number, the way the SMC reports type codes.
std::uint32_t fourCharCode(const std::string& text);

}  // namespace nimsim
