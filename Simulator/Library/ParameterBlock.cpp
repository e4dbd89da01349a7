// Reading requests and writing replies of the simulated SMC's 80-byte parameter block.
#include "Library/ParameterBlock.hpp"

#include <algorithm>

namespace nimsim {

namespace {

// Byte offsets into the 80-byte block. The data area starts at 48 and holds kBlockDataBytes (32),
// so it ends exactly at byte 80. Bytes not named here are never read and are written as zero.
constexpr std::size_t kKeyOffset = 0;
constexpr std::size_t kSizeOffset = 28;
constexpr std::size_t kTypeOffset = 32;
constexpr std::size_t kResultOffset = 40;
constexpr std::size_t kCommandOffset = 42;
constexpr std::size_t kDataOffset = 48;

// Multi-byte fields are little-endian, so the bytes 01 00 00 00 at an offset read as 1.
std::uint32_t readU32(std::span<const std::uint8_t, kBlockBytes> block, std::size_t offset) {
  return static_cast<std::uint32_t>(block[offset]) | (static_cast<std::uint32_t>(block[offset + 1]) << 8U) |
         (static_cast<std::uint32_t>(block[offset + 2]) << 16U) |
         (static_cast<std::uint32_t>(block[offset + 3]) << 24U);
}

void writeU32(std::array<std::uint8_t, kBlockBytes>& block, std::size_t offset, std::uint32_t value) {
  for (std::size_t i = 0; i < 4; ++i) {
    block[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
  }
}

// The first character comes from the most significant byte. The key field is read little-endian,
// so the block's fourth key byte becomes the text's first character.
std::string keyText(std::uint32_t code) {
  std::string text(4, ' ');
  for (std::size_t i = 0; i < 4; ++i) {
    text[i] = static_cast<char>((code >> (8 * (3 - i))) & 0xFFU);
  }
  return text;
}

}  // namespace

SmcRequest parseRequest(std::span<const std::uint8_t, kBlockBytes> block) {
  SmcRequest request;
  request.key = keyText(readU32(block, kKeyOffset));
  request.dataSize = readU32(block, kSizeOffset);
  request.command = block[kCommandOffset];
  // All 32 data bytes are copied whatever dataSize says, so users of the request must rely on
  // dataSize for how many of them count.
  std::copy_n(block.begin() + kDataOffset, kBlockDataBytes, request.data.begin());
  return request;
}

std::array<std::uint8_t, kBlockBytes> buildReply(const SmcRequest& request, const SmcReply& reply) {
  // Value-initialised, so every byte not set below is zero.
  std::array<std::uint8_t, kBlockBytes> block{};
  // The key is re-encoded from its text. For a four-character key, fourCharCode undoes keyText, so
  // the echoed code equals the one the request carried.
  writeU32(block, kKeyOffset, fourCharCode(request.key));
  writeU32(block, kSizeOffset, reply.dataSize);
  writeU32(block, kTypeOffset, reply.dataType);
  block[kResultOffset] = reply.result;
  block[kCommandOffset] = request.command;
  std::copy(reply.data.begin(), reply.data.end(), block.begin() + kDataOffset);
  return block;
}

std::uint32_t fourCharCode(const std::string& text) {
  std::uint32_t code = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    // Short text is padded with spaces ("ab" becomes 'a','b',' ',' '). Text past four characters
    // is ignored.
    const auto byte = i < text.size() ? static_cast<std::uint8_t>(text[i]) : std::uint8_t{' '};
    code = (code << 8U) | byte;
  }
  return code;
}

}  // namespace nimsim
