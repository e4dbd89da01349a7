// The AppleSMC user client's 80-byte parameter block: where its fields lie, how a request is built from
// an all-zero block, and how the fields of a reply are read. Every multi-byte field is little-endian.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "Shared/SMC/SMC.hpp"

namespace nimbrel::ParameterBlock {

enum class Command : std::uint8_t {
  readBytes = 5,
  writeBytes = 6,
  getKeyInfo = 9,
};

inline constexpr std::size_t kKeyOffset = 0;
inline constexpr std::size_t kDataSizeOffset = 28;
inline constexpr std::size_t kDataTypeOffset = 32;
inline constexpr std::size_t kResultOffset = 40;
inline constexpr std::size_t kCommandOffset = 42;
inline constexpr std::size_t kDataOffset = 48;
inline constexpr std::size_t kDataCapacityBytes = SMC::kBlockSize - kDataOffset;

// A request for `command` on `keyCode`. The data type field stays zero: the user client takes the
// type from its own key table, and a request that carries one is not what it expects. Data beyond
// the 32-byte area is refused (no block) rather than cut short.
std::optional<SMC::Block> request(std::uint32_t keyCode, Command command, std::uint32_t dataSize = 0,
                                  std::span<const std::uint8_t> data = {});

std::uint32_t readUInt32(const SMC::Block& block, std::size_t offset);
bool succeeded(const SMC::Block& reply);
// The first min(dataSize, 32) value bytes of a read reply.
SMC::Bytes dataBytes(const SMC::Block& reply, std::uint32_t dataSize);

}  // namespace nimbrel::ParameterBlock
