// Test-side SMC exchanges with a simulated Mac: builds the 80-byte blocks by hand so that the
// simulator's reading of the layout is checked against an independent writing of it.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Library/SimulatedMac.hpp"

namespace simtest {

using Block = std::array<std::uint8_t, 80>;

// Command bytes that go at offset 42 of a request. The SMC tests expect the same values: 9 for key
// info, 5 for read and 6 for write.
inline constexpr std::uint8_t kInfo = 9;
inline constexpr std::uint8_t kRead = 5;
inline constexpr std::uint8_t kWrite = 6;

// Stores the least significant byte first, so a size of 4 at offset 28 sets byte 28 to 4 and bytes
// 29 to 31 to 0. The offset must be at most 76, or the write runs past the 80-byte block.
inline void putU32(Block& block, std::size_t offset, std::uint32_t value) {
  for (std::size_t i = 0; i < 4; ++i) {
    block[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
  }
}

// Reads back what putU32 wrote, assembling bytes 04 00 00 00 into 4.
inline std::uint32_t getU32(const Block& block, std::size_t offset) {
  return static_cast<std::uint32_t>(block[offset]) | static_cast<std::uint32_t>(block[offset + 1]) << 8U |
         static_cast<std::uint32_t>(block[offset + 2]) << 16U | static_cast<std::uint32_t>(block[offset + 3]) << 24U;
}

// Takes at most the first four characters, with the first one most significant, so "FNum" gives
// 0x464E756D and "Ab" gives 0x4162. The cast through uint8_t stops a byte above 0x7F from
// sign-extending into the higher bytes.
inline std::uint32_t code(const std::string& key) {
  std::uint32_t value = 0;
  for (char c : key.substr(0, 4)) {
    value = value << 8U | static_cast<std::uint8_t>(c);
  }
  return value;
}

// Lays out a request: the key code is stored little-endian at 0, so "FNum" becomes 6D 75 4E 46.
// The size goes at 28, the command at 42 and the data from 48. Data beyond 32 bytes is dropped,
// because 48 plus 32 fills the block exactly.
inline Block request(const std::string& key, std::uint8_t command, std::uint32_t size = 0,
                     const std::vector<std::uint8_t>& data = {}) {
  Block block{};
  putU32(block, 0, code(key));
  putU32(block, 28, size);
  block[42] = command;
  for (std::size_t i = 0; i < data.size() && i < 32; ++i) {
    block[48 + i] = data[i];
  }
  return block;
}

// The status stays -1 until call fills it. The accessors read the result byte at 40, the size at
// 28 and the type at 32 of the reply.
struct Answer {
  int status = -1;
  Block reply{};
  std::uint8_t result() const { return reply[40]; }
  std::uint32_t size() const { return getU32(reply, 28); }
  std::uint32_t type() const { return getU32(reply, 32); }
};

// Offers the full 80-byte reply to selector 2. The output size handed back is not looked at.
inline Answer call(nimsim::SimulatedMac& mac, const Block& block) {
  Answer answer;
  std::size_t outputSize = answer.reply.size();
  answer.status = mac.callStructMethod(2, block.data(), block.size(), answer.reply.data(), &outputSize);
  return answer;
}

// Gives the float's bits least significant byte first, the same order readFloat decodes.
inline std::vector<std::uint8_t> floatBytes(float value) {
  const auto bits = std::bit_cast<std::uint32_t>(value);
  return {static_cast<std::uint8_t>(bits), static_cast<std::uint8_t>(bits >> 8U),
          static_cast<std::uint8_t>(bits >> 16U), static_cast<std::uint8_t>(bits >> 24U)};
}

// A read the way a careful client does it: info, then read with the size info gave.
inline std::optional<std::vector<std::uint8_t>> readKey(nimsim::SimulatedMac& mac, const std::string& key) {
  // The info reply supplies the key's own size, and the read request repeats that size at offset
  // 28.
  Answer info = call(mac, request(key, kInfo));
  if (info.status != 0 || info.result() != 0) {
    return std::nullopt;
  }
  Answer read = call(mac, request(key, kRead, info.size()));
  if (read.status != 0 || read.result() != 0) {
    return std::nullopt;
  }
  // Only the 32-byte data area can be returned: a key whose info gives 40 yields 32 bytes, and one
  // that gives 0 yields an empty vector.
  const std::size_t shown = info.size() < 32 ? info.size() : 32;
  return std::vector<std::uint8_t>(read.reply.begin() + 48, read.reply.begin() + 48 + static_cast<long>(shown));
}

inline std::optional<float> readFloat(nimsim::SimulatedMac& mac, const std::string& key) {
  auto bytes = readKey(mac, key);
  // Anything but exactly four bytes is treated as not a float.
  if (!bytes || bytes->size() != 4) {
    return std::nullopt;
  }
  const std::uint32_t bits = static_cast<std::uint32_t>((*bytes)[0]) | static_cast<std::uint32_t>((*bytes)[1]) << 8U |
                             static_cast<std::uint32_t>((*bytes)[2]) << 16U |
                             static_cast<std::uint32_t>((*bytes)[3]) << 24U;
  return std::bit_cast<float>(bits);
}

// Status and result byte of a write command of exactly these bytes.
inline bool writeKey(nimsim::SimulatedMac& mac, const std::string& key, const std::vector<std::uint8_t>& bytes) {
  // No info request is sent first; the request carries the length of the given bytes as its size.
  Answer answer = call(mac, request(key, kWrite, static_cast<std::uint32_t>(bytes.size()), bytes));
  return answer.status == 0 && answer.result() == 0;
}

}  // namespace simtest
