// The simulated Mac as the stand-in's Machine: every call takes the lock, brings the model up to the
// clock's present, and answers from it (Library/SimulatedMac.hpp).
#include "Library/SimulatedMac.hpp"

#include <IOKit/IOKitLib.h>

#include <algorithm>
#include <cmath>

#include "Library/MacModel.hpp"

namespace nimsim {

namespace {

constexpr std::string_view kSMCClass = "AppleSMC";
constexpr std::string_view kIdleClass = "IOHIDSystem";
constexpr std::string_view kIdleKey = "HIDIdleTime";
constexpr std::uint32_t kSMCStructSelector = 2;
constexpr std::int64_t kVendorUsagePage = 0xFF00;
constexpr std::int64_t kTemperatureUsage = 5;
constexpr double kNanosecondsPerSecond = 1e9;

// Converts idle seconds to whole nanoseconds. Non-finite, zero or negative seconds give 0, and the
// value is capped at 1.8e10 seconds. The number format returns the nanoseconds as a double.
standin::PropertyValue idleValue(double seconds, IdleFormat format) {
  // Registry idle time is a whole number of nanoseconds.
  const double clamped = std::isfinite(seconds) && seconds > 0 ? std::min(seconds, 1.8e10) : 0.0;
  const auto nanoseconds = static_cast<std::uint64_t>(std::llround(clamped * kNanosecondsPerSecond));
  if (format == IdleFormat::number) {
    return standin::Number{static_cast<double>(nanoseconds)};
  }
  // The bytes format is eight bytes, least significant first. For example, 1.5 s is 1,500,000,000
  // ns (0x59682F00), which gives 00 2F 68 59 00 00 00 00.
  Bytes bytes(8);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    bytes[i] = static_cast<std::uint8_t>(nanoseconds >> (8 * i));
  }
  return bytes;
}

}  // namespace

// Keeps MacModel out of the header. Every access to it goes through mutex_, which each public
// method takes.
struct SimulatedMac::State {
  explicit State(const Options& options) : model(options) {}
  MacModel model;
};

SimulatedMac::SimulatedMac(Options options) : state_(std::make_unique<State>(options)) {}

SimulatedMac::~SimulatedMac() = default;

void SimulatedMac::advance(std::chrono::nanoseconds duration) {
  std::lock_guard lock(mutex_);
  state_->model.advance(duration);
}

void SimulatedMac::setTemperature(double celsius) {
  std::lock_guard lock(mutex_);
  if (!std::isfinite(celsius)) {
    return;
  }
  // Catching up first means the time already elapsed is modelled with the old inputs, so the new
  // value counts only from now on.
  state_->model.catchUp();
  state_->model.temperature = celsius;
  // A pinned temperature is no longer driven by the thermal model. Only setLoad unpins it.
  state_->model.pinned = true;
}

void SimulatedMac::setLoad(double load) {
  std::lock_guard lock(mutex_);
  if (!std::isfinite(load)) {
    return;
  }
  state_->model.catchUp();
  // The load is clamped, so 1.5 becomes 1.0 and -0.2 becomes 0.
  state_->model.load = std::clamp(load, 0.0, 1.0);
  state_->model.pinned = false;
}

void SimulatedMac::setPower(Power power) {
  std::lock_guard lock(mutex_);
  state_->model.power = power;
  // Drops any providing-type override, so the next snapshot follows the new power source.
  state_->model.providingTypeOverride.reset();
}

void SimulatedMac::setProvidingType(std::optional<std::string> type) {
  std::lock_guard lock(mutex_);
  state_->model.providingTypeOverride = std::move(type);
}

void SimulatedMac::setIdleSeconds(double seconds) {
  std::lock_guard lock(mutex_);
  state_->model.catchUp();
  // Idle time restarts from this base at the current clock reading. Non-finite or negative input
  // is stored as 0, and an explicit property override is dropped so the computed value shows
  // again.
  state_->model.idleBase = std::isfinite(seconds) && seconds > 0 ? seconds : 0;
  state_->model.idleSetAt = state_->model.now();
  state_->model.idlePropertyOverride.reset();
}

void SimulatedMac::setIdleFormat(IdleFormat format) {
  std::lock_guard lock(mutex_);
  state_->model.idleFormat = format;
  state_->model.idlePropertyOverride.reset();
}

void SimulatedMac::setIdleProperty(std::optional<standin::PropertyValue> value) {
  std::lock_guard lock(mutex_);
  state_->model.idlePropertyOverride = std::move(value);
}

void SimulatedMac::setHIDServices(std::optional<std::vector<standin::HIDService>> services) {
  std::lock_guard lock(mutex_);
  state_->model.hidOverride = std::move(services);
}

void SimulatedMac::restoreHIDServices() {
  std::lock_guard lock(mutex_);
  state_->model.hidOverride.reset();
}

void SimulatedMac::defineKey(std::string_view key, std::string_view type, Bytes value) {
  std::lock_guard lock(mutex_);
  // Only the first four characters name the key, so "F0Mdx" lands on "F0Md". An existing entry
  // under that name is replaced.
  state_->model.storedKeys[std::string(key.substr(0, 4))] = {std::string(type), std::move(value)};
}

void SimulatedMac::inject(Fault fault) {
  std::lock_guard lock(mutex_);
  state_->model.faults.push_back(std::move(fault));
}

void SimulatedMac::inject(FaultKind kind, std::string key) {
  // Delegates to the other overload, which takes the lock, so the lock is not taken twice.
  inject(Fault{kind, std::move(key)});
}

void SimulatedMac::clearFaults() {
  std::lock_guard lock(mutex_);
  state_->model.faults.clear();
}

std::vector<FanView> SimulatedMac::fans() {
  std::lock_guard lock(mutex_);
  // Catches up first, so the speeds reflect the current clock. ftst, power and exchangeCount below
  // are returned as stored, without catching up.
  state_->model.catchUp();
  std::vector<FanView> views;
  for (const MacModel::Fan& fan : state_->model.fans) {
    views.push_back({fan.actual, fan.target, fan.min, fan.max, fan.mode});
  }
  return views;
}

std::uint8_t SimulatedMac::ftst() {
  std::lock_guard lock(mutex_);
  return state_->model.ftst;
}

double SimulatedMac::chipTemperature() {
  std::lock_guard lock(mutex_);
  state_->model.catchUp();
  return state_->model.temperature;
}

Power SimulatedMac::power() {
  std::lock_guard lock(mutex_);
  return state_->model.power;
}

double SimulatedMac::idleSeconds() {
  std::lock_guard lock(mutex_);
  return state_->model.idleSeconds();
}

std::uint64_t SimulatedMac::exchangeCount() {
  std::lock_guard lock(mutex_);
  return state_->model.exchanges;
}

std::vector<KeyWrite> SimulatedMac::writeLog() {
  std::lock_guard lock(mutex_);
  return state_->model.writes;
}

void SimulatedMac::clearWriteLog() {
  std::lock_guard lock(mutex_);
  state_->model.writes.clear();
}

bool SimulatedMac::userClientOpen() {
  std::lock_guard lock(mutex_);
  return state_->model.openUserClients > 0;
}

bool SimulatedMac::hasService(std::string_view className) {
  std::lock_guard lock(mutex_);
  const MacModel& model = state_->model;
  // Only the SMC and idle classes exist, and each can be hidden by its own fault. Any other class
  // name is absent.
  if (className == kSMCClass) {
    return !model.hasFault(FaultKind::noSMCService);
  }
  if (className == kIdleClass) {
    return !model.hasFault(FaultKind::noIdleService);
  }
  return false;
}

int SimulatedMac::openUserClient(std::string_view className, std::uint32_t type) {
  std::lock_guard lock(mutex_);
  MacModel& model = state_->model;
  // The checks run in a fixed order: a missing service gives NoDevice, then a refusal gives
  // NotPrivileged, and only then is the type checked. A refused open therefore reports
  // NotPrivileged even when its type is wrong.
  if (className != kSMCClass || model.hasFault(FaultKind::noSMCService)) {
    return kIOReturnNoDevice;
  }
  if (model.hasFault(FaultKind::smcOpenRefused)) {
    return kIOReturnNotPrivileged;
  }
  if (type != 0) {
    return kIOReturnBadArgument;
  }
  // Opens are counted, so each successful open needs its own closeUserClient before userClientOpen
  // turns false.
  ++model.openUserClients;
  return kIOReturnSuccess;
}

int SimulatedMac::callStructMethod(std::uint32_t selector, const std::uint8_t* input, std::size_t inputSize,
                                   std::uint8_t* output, std::size_t* outputSize) {
  std::lock_guard lock(mutex_);
  MacModel& model = state_->model;
  // The not-open check comes before argument validation, so with no client open even a malformed
  // call returns NotOpen.
  if (model.openUserClients == 0) {
    return kIOReturnNotOpen;
  }
  // The only selector is 2. Input must be exactly 80 bytes, and the output buffer must offer at
  // least 80.
  if (selector != kSMCStructSelector || input == nullptr || inputSize != kBlockBytes || output == nullptr ||
      outputSize == nullptr || *outputSize < kBlockBytes) {
    return kIOReturnBadArgument;
  }
  model.catchUp();
  const MacModel::Exchange exchange = model.exchange(std::span<const std::uint8_t, kBlockBytes>(input, kBlockBytes));
  // On a kernel-level failure the output buffer and *outputSize are left untouched.
  if (exchange.kernelStatus != kIOReturnSuccess) {
    return exchange.kernelStatus;
  }
  // Only 80 bytes are written, and *outputSize is then set to 80 even if the caller offered more
  // room.
  std::copy(exchange.reply.begin(), exchange.reply.end(), output);
  *outputSize = kBlockBytes;
  return kIOReturnSuccess;
}

void SimulatedMac::closeUserClient() {
  std::lock_guard lock(mutex_);
  // The guard keeps an unmatched close from taking the count below zero.
  if (state_->model.openUserClients > 0) {
    --state_->model.openUserClients;
  }
}

std::optional<std::vector<standin::HIDService>> SimulatedMac::hidServices(std::int64_t usagePage, std::int64_t usage) {
  std::lock_guard lock(mutex_);
  MacModel& model = state_->model;
  model.catchUp();
  // The noHIDList fault wins over noHIDServices. A usage page or usage other than the vendor
  // temperature pair gets an empty list rather than none, and the override list is only returned
  // for that pair.
  if (model.hasFault(FaultKind::noHIDList)) {
    return std::nullopt;
  }
  if (model.hasFault(FaultKind::noHIDServices) || usagePage != kVendorUsagePage || usage != kTemperatureUsage) {
    return std::vector<standin::HIDService>{};
  }
  if (model.hidOverride) {
    return *model.hidOverride;
  }
  return model.temperatureServices();
}

std::optional<standin::PowerSnapshot> SimulatedMac::powerSnapshot() {
  std::lock_guard lock(mutex_);
  const MacModel& model = state_->model;
  if (model.hasFault(FaultKind::noPowerSnapshot)) {
    return std::nullopt;
  }
  // An override text is reported even when the power source is none.
  if (model.providingTypeOverride) {
    return standin::PowerSnapshot{*model.providingTypeOverride};
  }
  switch (model.power) {
    case Power::ac:
      return standin::PowerSnapshot{"AC Power"};
    case Power::battery:
      return standin::PowerSnapshot{"Battery Power"};
    // No power source gives no snapshot, the same answer as the noPowerSnapshot fault.
    case Power::none:
      return std::nullopt;
  }
  return std::nullopt;
}

std::optional<standin::PropertyValue> SimulatedMac::registryProperty(std::string_view className, std::string_view key) {
  std::lock_guard lock(mutex_);
  const MacModel& model = state_->model;
  // Only IOHIDSystem's HIDIdleTime exists. Either idle fault hides it.
  if (className != kIdleClass || key != kIdleKey || model.hasFault(FaultKind::noIdleService) ||
      model.hasFault(FaultKind::noIdleProperty)) {
    return std::nullopt;
  }
  // An override is returned exactly as set, ignoring idleFormat.
  if (model.idlePropertyOverride) {
    return *model.idlePropertyOverride;
  }
  return idleValue(model.idleSeconds(), model.idleFormat);
}

}  // namespace nimsim
