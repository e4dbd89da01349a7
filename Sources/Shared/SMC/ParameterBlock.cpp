// Building and reading the AppleSMC parameter block, byte by byte, independent of the host's byte order.
#include "Shared/SMC/ParameterBlock.hpp"

#include <algorithm>

namespace nimbrel::ParameterBlock {

namespace {

// Little-endian: byte i takes bits 8i to 8i+7. For example, 0x01020304 is stored as 04 03 02 01.
// at() throws if offset + 3 is past the block.
void putUInt32(SMC::Block& block, std::size_t offset, std::uint32_t value) {
  for (std::size_t i = 0; i < 4; ++i) {
    block.at(offset + i) = static_cast<std::uint8_t>(value >> (8 * i));
  }
}

}  // namespace

std::optional<SMC::Block> request(std::uint32_t keyCode, Command command, std::uint32_t dataSize,
                                  std::span<const std::uint8_t> data) {
  // Data that would not fit is refused rather than cut short.
  if (data.size() > kDataCapacityBytes) {
    return std::nullopt;
  }
  // The block is value-initialised, so every byte not set below, including the data left unused by
  // shorter data, stays 0.
  SMC::Block block{};
  putUInt32(block, kKeyOffset, keyCode);
  // dataSize is written as given; nothing ties it to data.size().
  putUInt32(block, kDataSizeOffset, dataSize);
  block.at(kCommandOffset) = static_cast<std::uint8_t>(command);
  std::copy(data.begin(), data.end(), block.begin() + kDataOffset);
  return block;
}

std::uint32_t readUInt32(const SMC::Block& block, std::size_t offset) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    // This is the inverse of putUInt32, reading byte i as bits 8i to 8i+7.
    value |= static_cast<std::uint32_t>(block.at(offset + i)) << (8 * i);
  }
  return value;
}

bool succeeded(const SMC::Block& reply) {
  // Success is a result byte of 0; any other value counts as failure.
  return reply.at(kResultOffset) == 0;
}

SMC::Bytes dataBytes(const SMC::Block& reply, std::uint32_t dataSize) {
  // The announced size is clamped to the capacity, so a reply claiming more than the data area
  // never reads past it.
  const std::size_t count = std::min<std::size_t>(dataSize, kDataCapacityBytes);
  const auto* first = reply.data() + kDataOffset;
  return SMC::Bytes(first, first + count);
}

}  // namespace nimbrel::ParameterBlock
