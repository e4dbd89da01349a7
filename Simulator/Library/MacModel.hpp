// The simulated Mac's state and behaviour without any locking: clock, fans and the system's own fan
// control, the thermal model, the SMC key store, HID services, power and idle time, and faults.
// SimulatedMac wraps it behind a mutex.
#pragma once

#include <array>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Library/ParameterBlock.hpp"
#include "Library/SimulatedMac.hpp"

namespace nimsim {

class MacModel {
 public:
  explicit MacModel(const Options& chosen);

  // Moves the model to the clock's present; every observation starts with it.
  void catchUp();
  void advance(std::chrono::nanoseconds duration);

  // One exchange: a kernel status, and the reply block when the status is 0.
  struct Exchange {
    int kernelStatus = 0;
    std::array<std::uint8_t, kBlockBytes> reply{};
  };
  Exchange exchange(std::span<const std::uint8_t, kBlockBytes> block);

  std::vector<standin::HIDService> temperatureServices() const;

  // Everything below is plain state the wrapper reads and sets directly.
  struct Fan {
    double actual = 0;
    double target = 0;
    double min = 0;
    double max = 0;
    std::uint8_t mode = 0;
  };
  struct StoredKey {
    std::string type;
    Bytes value;
  };

  Options options;
  std::vector<Fan> fans;
  std::uint8_t ftst = 0;
  std::chrono::nanoseconds ftstSetAt{0};
  double temperature = 0;
  double load = 0;
  bool pinned = false;
  Power power = Power::ac;
  std::optional<std::optional<std::string>> providingTypeOverride;
  double idleBase = 0;
  std::chrono::nanoseconds idleSetAt{0};
  IdleFormat idleFormat = IdleFormat::number;
  std::optional<std::optional<standin::PropertyValue>> idlePropertyOverride;
  std::optional<std::optional<std::vector<standin::HIDService>>> hidOverride;
  std::map<std::string, StoredKey> storedKeys;
  std::vector<Fault> faults;
  std::uint64_t exchanges = 0;
  std::vector<KeyWrite> writes;
  int openUserClients = 0;

  std::chrono::nanoseconds now() const;
  double idleSeconds() const;
  bool hasFault(FaultKind kind) const;
  // A fault of this kind for every key (no key given) or for this key.
  bool hasFault(FaultKind kind, const std::string& key) const;

 private:
  struct KeyValue {
    std::uint32_t size = 0;
    std::string type;
    Bytes bytes;
  };
  enum class WriteOutcome { accepted, refused };

  void step(double seconds);
  double automaticTarget(const Fan& fan) const;
  std::optional<KeyValue> keyValue(const std::string& key) const;
  std::optional<KeyValue> fanKeyValue(const std::string& key) const;
  WriteOutcome writeKey(const std::string& key, const Bytes& bytes);
  WriteOutcome writeFanKey(std::size_t index, const std::string& suffix, const Bytes& bytes);
  SmcReply answer(const SmcRequest& request);

  std::chrono::steady_clock::time_point started_;
  std::chrono::nanoseconds manualNow_{0};
  std::chrono::nanoseconds offset_{0};
  std::chrono::nanoseconds modelTime_{0};
};

}  // namespace nimsim
