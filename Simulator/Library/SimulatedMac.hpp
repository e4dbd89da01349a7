// A simulated Apple-silicon Mac behind the stand-in: the SMC key store and its fans, the system's own
// fan control, a chip-temperature model, HID temperature services, the power source and the user's
// idle time, with fault injection and inspection for tests. Unit tests install it in-process
// (standin::installMachine); nimbrel-sim serves it over a socket.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <standin/Machine.hpp>

namespace nimsim {

using Bytes = std::vector<std::uint8_t>;

enum class Power { ac, battery, none };
enum class IdleFormat { number, bytes };
enum class ClockKind { manual, steady };

// Every failure the daemon has to survive. Kinds marked "key" take a key text; for the others the key
// is ignored, except where noted.
enum class FaultKind {
  missingKey,       // key: the key does not exist (result byte set on every command)
  wrongKeySize,     // key: the key reports a size of 2 bytes (4 when its real size is 2)
  kernelError,      // every exchange fails with a kernel error, or only those for the key if one is given
  resultByte,       // key: every command on the key answers with a non-zero result byte
  modeNeverTakes,   // writes of 1 to mode keys are accepted but never take (all fans, or the key given)
  targetRefused,    // writes to target keys are refused (all fans, or the key given)
  nanSpeeds,        // every fan's actual and target speed read as NaN
  noFans,           // "FNum" reads 0
  noSMCService,     // no AppleSMC service in the registry
  smcOpenRefused,   // AppleSMC exists but opening its user client is refused
  noHIDServices,    // the HID client gets an empty list of services
  noHIDList,        // the HID client gets no list at all
  noPowerSnapshot,  // no power-source snapshot
  noIdleService,    // no "IOHIDSystem" registry service
  noIdleProperty,   // "IOHIDSystem" has no "HIDIdleTime" property
};

struct Fault {
  FaultKind kind;
  std::string key;  // empty: not tied to a key
  bool operator==(const Fault&) const = default;
};

// Fault names as the command line takes them: "missing-key:F0Md", "kernel-error", "kernel-error:FNum",
// "no-fans", … ; none for an unknown name or a key that a kind needs but lacks.
std::optional<Fault> parseFault(std::string_view text);
// One line per name with a short description, for --help.
std::string faultHelp();

struct Options {
  int fanCount = 2;  // 0: a Mac without fans; at most 10 (one key digit)
  double fanMinRPM = 1200;
  double fanMaxRPM = 6000;
  // After "Ftst" becomes 1, a mode key accepts 1 only once this much time has passed.
  std::chrono::milliseconds unlockDelay{0};
  double temperatureC = 45;  // starting chip temperature
  double load = 0.2;         // 0..1, drives the thermal model
  Power power = Power::ac;
  double idleSeconds = 0;
  IdleFormat idleFormat = IdleFormat::number;
  ClockKind clock = ClockKind::manual;
};

// One fan as the SMC holds it.
struct FanView {
  double actual = 0;
  double target = 0;
  double min = 0;
  double max = 0;
  std::uint8_t mode = 0;  // the mode key's byte: 1 manual, 0 automatic
};

// One write command the SMC received, accepted or not, in order of arrival.
struct KeyWrite {
  std::string key;
  Bytes bytes;
  bool accepted = false;
  bool operator==(const KeyWrite&) const = default;
};

class SimulatedMac final : public standin::Machine {
 public:
  explicit SimulatedMac(Options options = {});
  ~SimulatedMac() override;
  SimulatedMac(const SimulatedMac&) = delete;
  SimulatedMac& operator=(const SimulatedMac&) = delete;

  // --- time: a manual clock moves only here; on a steady clock this adds to the elapsed time.
  void advance(std::chrono::nanoseconds duration);

  // --- scenario
  void setTemperature(double celsius);  // pins every "PMU tdie" reading to this value
  void setLoad(double load);            // 0..1; unpins, the thermal model drives the temperature
  void setPower(Power power);
  // The exact providing type text a snapshot reports (none: a snapshot without a type); setPower undoes it.
  void setProvidingType(std::optional<std::string> type);
  void setIdleSeconds(double seconds);  // then grows with the clock
  void setIdleFormat(IdleFormat format);
  // The exact "HIDIdleTime" value (e.g. 7 bytes, or a text); setIdleSeconds / setIdleFormat undo it.
  void setIdleProperty(std::optional<standin::PropertyValue> value);
  // Replaces the whole HID temperature-service list (none: no list); restoreHIDServices undoes it.
  void setHIDServices(std::optional<std::vector<standin::HIDService>> services);
  void restoreHIDServices();
  // Adds a key, or replaces any key (fan keys included) with a plain stored value of this type and
  // size; writes of the same size replace the stored bytes.
  void defineKey(std::string_view key, std::string_view type, Bytes value);

  // --- faults
  void inject(Fault fault);
  void inject(FaultKind kind, std::string key = {});
  void clearFaults();

  // --- inspection: the machine's true state; faults that change what the SMC answers do not show here.
  std::vector<FanView> fans();
  std::uint8_t ftst();
  double chipTemperature();
  Power power();
  double idleSeconds();
  std::uint64_t exchangeCount();  // struct-method calls served, failed ones included
  std::vector<KeyWrite> writeLog();
  void clearWriteLog();
  bool userClientOpen();
  // The state document nimbrel-sim prints: fans, ftst, chipTemp, power, idleSeconds, exchanges.
  std::string stateJson();

  // --- standin::Machine
  bool hasService(std::string_view className) override;
  int openUserClient(std::string_view className, std::uint32_t type) override;
  int callStructMethod(std::uint32_t selector, const std::uint8_t* input, std::size_t inputSize, std::uint8_t* output,
                       std::size_t* outputSize) override;
  void closeUserClient() override;
  std::optional<std::vector<standin::HIDService>> hidServices(std::int64_t usagePage, std::int64_t usage) override;
  std::optional<standin::PowerSnapshot> powerSnapshot() override;
  std::optional<standin::PropertyValue> registryProperty(std::string_view className, std::string_view key) override;

 private:
  struct State;
  std::mutex mutex_;
  std::unique_ptr<State> state_;
};

}  // namespace nimsim
