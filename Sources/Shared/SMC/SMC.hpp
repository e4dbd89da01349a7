// The daemon's one path to the System Management Controller: the AppleSMC user-client connection,
// key reads and writes through the 80-byte parameter block, the fan readout, the manual hold and the
// release. The block logic runs behind a replaceable exchange, so it builds and runs without IOKit.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "Shared/SMC/Fan.hpp"

namespace nimbrel {

class SMC {
 public:
  static constexpr std::size_t kBlockSize = 80;
  using Block = std::array<std::uint8_t, kBlockSize>;
  using Bytes = std::vector<std::uint8_t>;

  // One exchange with the user client: the request goes in, a kernel status and the reply come out.
  struct ExchangeResult {
    int kernelStatus = 0;
    Block reply{};
  };
  using Exchange = std::function<ExchangeResult(const Block& request)>;
  // Waits between mode attempts; by default the calling thread sleeps, tests script it.
  using Sleep = std::function<void(std::chrono::microseconds)>;

  // Opens the AppleSMC user client through IOKit; nullptr when there is none or the open is refused.
  static std::unique_ptr<SMC> open();
  // The same, waiting between mode attempts with `sleep` (tests drive a simulated clock with it).
  static std::unique_ptr<SMC> open(Sleep sleep);
  // An SMC whose exchanges go to `exchange` instead of IOKit (tests, benchmarks).
  static std::unique_ptr<SMC> withExchange(Exchange exchange, Sleep sleep = {});

  ~SMC();
  SMC(const SMC&) = delete;
  SMC& operator=(const SMC&) = delete;

  // The key's value, at most its first 32 bytes; none when key info or the read exchange fails.
  std::optional<Bytes> read(std::string_view key);
  // True when the key's size equals bytes.size() and the SMC accepted the write. More than 32 bytes
  // can never fit the block and are refused without any exchange.
  bool write(std::string_view key, std::span<const std::uint8_t> bytes);

  std::vector<Fan> fans();
  bool setManual(double rpm);
  void releaseToSystem();

  // Key text to key code: the first four bytes, first character most significant.
  static std::uint32_t code(std::string_view key);

  // The mode of a fan that is not yet manual is tried this often, with this pause after each miss.
  static constexpr int kModeAttempts = 40;
  static constexpr std::chrono::microseconds kModeRetrySleep{250'000};

 private:
  SMC(Exchange exchange, Sleep sleep, std::uint32_t connection);

  struct KeyInfo {
    std::uint32_t size = 0;
    std::uint32_t type = 0;
  };
  std::optional<KeyInfo> info(std::string_view key);
  std::optional<Block> call(const Block& request);

  std::uint8_t fanCount();
  bool holdManualMode(unsigned fan);
  bool writeTarget(unsigned fan, double rpm);

  Exchange exchange_;
  Sleep sleep_;
  // The opened user client; 0 for an SMC whose exchanges go elsewhere. Never changes once set.
  std::uint32_t connection_ = 0;
};

}  // namespace nimbrel
