// Key access on the SMC: key codes, one exchange per call, key info, and reads and writes of key values.
// Key info is asked for again on every read and write; nothing is remembered between calls.
#include "Shared/SMC/SMC.hpp"

#include <thread>
#include <utility>

#include "Shared/SMC/ParameterBlock.hpp"

namespace nimbrel {

namespace {

void sleepFor(std::chrono::microseconds duration) {
  std::this_thread::sleep_for(duration);
}

}  // namespace

SMC::SMC(Exchange exchange, Sleep sleep, std::uint32_t connection)
    : exchange_(std::move(exchange)), sleep_(sleep ? std::move(sleep) : Sleep(sleepFor)), connection_(connection) {}

std::unique_ptr<SMC> SMC::withExchange(Exchange exchange, Sleep sleep) {
  if (!exchange) {
    return nullptr;
  }
  return std::unique_ptr<SMC>(new SMC(std::move(exchange), std::move(sleep), 0));
}

std::uint32_t SMC::code(std::string_view key) {
  std::uint32_t value = 0;
  for (const char character : key.substr(0, 4)) {
    value = (value << 8) | static_cast<std::uint8_t>(character);
  }
  return value;
}

std::optional<SMC::Block> SMC::call(const Block& request) {
  const ExchangeResult result = exchange_(request);
  if (result.kernelStatus != 0 || !ParameterBlock::succeeded(result.reply)) {
    return std::nullopt;
  }
  return result.reply;
}

std::optional<SMC::KeyInfo> SMC::info(std::string_view key) {
  const auto request = ParameterBlock::request(code(key), ParameterBlock::Command::getKeyInfo);
  const auto reply = request ? call(*request) : std::nullopt;
  if (!reply) {
    return std::nullopt;
  }
  return KeyInfo{ParameterBlock::readUInt32(*reply, ParameterBlock::kDataSizeOffset),
                 ParameterBlock::readUInt32(*reply, ParameterBlock::kDataTypeOffset)};
}

std::optional<SMC::Bytes> SMC::read(std::string_view key) {
  const auto keyInfo = info(key);
  if (!keyInfo) {
    return std::nullopt;
  }
  const auto request = ParameterBlock::request(code(key), ParameterBlock::Command::readBytes, keyInfo->size);
  const auto reply = request ? call(*request) : std::nullopt;
  if (!reply) {
    return std::nullopt;
  }
  return ParameterBlock::dataBytes(*reply, keyInfo->size);
}

bool SMC::write(std::string_view key, std::span<const std::uint8_t> bytes) {
  // A value that cannot fit the block's data area could never be sent whole: refused before any exchange.
  if (bytes.size() > ParameterBlock::kDataCapacityBytes) {
    return false;
  }
  const auto keyInfo = info(key);
  if (!keyInfo || keyInfo->size != bytes.size()) {
    return false;
  }
  const auto request = ParameterBlock::request(code(key), ParameterBlock::Command::writeBytes, keyInfo->size, bytes);
  return request && call(*request).has_value();
}

}  // namespace nimbrel
