// The simulated Mac's behaviour: time, fans under the system's control or held manually, the chip's
// temperature, and the SMC answering the info, read and write commands of the parameter block.
#include "Library/MacModel.hpp"

#include <IOKit/IOKitLib.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

namespace nimsim {

namespace {

using std::chrono::nanoseconds;

constexpr int kMaxFans = 10;  // keys "F0Ac" … "F9Ac"; the key code has room for one digit
// Lags are time constants of an exponential approach: a fan closes 1 - e^(-t/1.5) of the gap to
// its target in t seconds, about 63% after 1.5 s.
constexpr double kFanLagSeconds = 1.5;
constexpr double kThermalLagSeconds = 10.0;
constexpr double kStepSeconds = 0.25;
constexpr nanoseconds kLongestCatchUp = std::chrono::hours(1);
// The thermal model settles at ambient plus load heat minus fan cooling: load 1 with every fan at
// maximum settles at 35 + 60 - 20 = 75 C, load 0 with fans stopped at 35 C.
constexpr double kAmbientC = 35.0;
constexpr double kLoadHeatC = 60.0;
constexpr double kFanCoolingC = 20.0;
// The system's own control: fans at their minimum up to the first temperature, at their maximum from
// the second, in proportion between.
constexpr double kAutomaticLowC = 55.0;
constexpr double kAutomaticHighC = 90.0;

constexpr std::uint8_t kResultKeyNotFound = 0x84;
constexpr std::uint8_t kResultRefused = 0x82;
constexpr std::uint8_t kResultBadSize = 0x86;
constexpr std::uint8_t kResultInjected = 0x87;
constexpr std::uint8_t kModeManual = 1;

// Encodes as an IEEE single, least significant byte first; NaN fails both comparisons and stays
// NaN, which the nan-speeds fault relies on.
Bytes floatBytes(double value) {
  // A double beyond float's range has no float to convert to; the SMC would show infinity.
  constexpr double kFloatMax = std::numeric_limits<float>::max();
  const float narrowed = value > kFloatMax    ? std::numeric_limits<float>::infinity()
                         : value < -kFloatMax ? -std::numeric_limits<float>::infinity()
                                              : static_cast<float>(value);
  const auto bits = std::bit_cast<std::uint32_t>(narrowed);
  return {static_cast<std::uint8_t>(bits), static_cast<std::uint8_t>(bits >> 8U),
          static_cast<std::uint8_t>(bits >> 16U), static_cast<std::uint8_t>(bits >> 24U)};
}

// Inverse of floatBytes; reads exactly four bytes, and writeFanKey calls it only with the data of
// a 4-byte target write.
double floatValue(const Bytes& bytes) {
  const std::uint32_t bits = static_cast<std::uint32_t>(bytes[0]) | (static_cast<std::uint32_t>(bytes[1]) << 8U) |
                             (static_cast<std::uint32_t>(bytes[2]) << 16U) |
                             (static_cast<std::uint32_t>(bytes[3]) << 24U);
  return static_cast<double>(std::bit_cast<float>(bits));
}

// Fraction of the remaining gap closed in the given seconds: 0 at 0 s, about 0.63 at one lag,
// tending to 1.
double lagFactor(double seconds, double lagSeconds) {
  return 1.0 - std::exp(-seconds / lagSeconds);
}

bool finiteAndNonNegative(double value) {
  return std::isfinite(value) && value >= 0;
}

// Fan keys are "F", one digit, and a two-letter suffix.
std::optional<std::size_t> fanIndex(const std::string& key, std::size_t fanCount) {
  // With fanCount 2, "F3Ac" gives none, so a missing fan's keys read as absent.
  if (key.size() != 4 || key[0] != 'F' || key[1] < '0' || key[1] > '9') {
    return std::nullopt;
  }
  const auto index = static_cast<std::size_t>(key[1] - '0');
  return index < fanCount ? std::optional(index) : std::nullopt;
}

}  // namespace

// Sanitises the options so later arithmetic never meets non-finite or inverted fan limits: a max
// below the min is raised to it, a non-finite temperature falls back to ambient, and load is
// clamped into 0..1.
MacModel::MacModel(const Options& chosen) : options(chosen), started_(std::chrono::steady_clock::now()) {
  options.fanCount = std::clamp(options.fanCount, 0, kMaxFans);
  if (!finiteAndNonNegative(options.fanMinRPM)) {
    options.fanMinRPM = 0;
  }
  if (!finiteAndNonNegative(options.fanMaxRPM) || options.fanMaxRPM < options.fanMinRPM) {
    options.fanMaxRPM = options.fanMinRPM;
  }
  temperature = std::isfinite(options.temperatureC) ? options.temperatureC : kAmbientC;
  load = std::isfinite(options.load) ? std::clamp(options.load, 0.0, 1.0) : 0.0;
  power = options.power;
  idleBase = finiteAndNonNegative(options.idleSeconds) ? options.idleSeconds : 0;
  idleFormat = options.idleFormat;
  // Each fan starts in mode 0, at the automatic target for the starting temperature, with actual
  // equal to target so there is no initial ramp.
  fans.resize(static_cast<std::size_t>(options.fanCount));
  for (Fan& fan : fans) {
    fan.min = options.fanMinRPM;
    fan.max = options.fanMaxRPM;
    fan.target = automaticTarget(fan);
    fan.actual = fan.target;
  }
}

// The manual clock moves only through advance; the steady clock is the time since construction
// plus everything advance has added.
nanoseconds MacModel::now() const {
  if (options.clock == ClockKind::manual) {
    return manualNow_;
  }
  return std::chrono::duration_cast<nanoseconds>(std::chrono::steady_clock::now() - started_) + offset_;
}

// Zero or negative durations are ignored, so the clock never goes backwards.
void MacModel::advance(nanoseconds duration) {
  if (duration <= nanoseconds::zero()) {
    return;
  }
  if (options.clock == ClockKind::manual) {
    manualNow_ += duration;
  } else {
    offset_ += duration;
  }
  // Catching up at once makes the advanced time visible to the next reading.
  catchUp();
}

// Simulates from the last caught-up time to now in steps of at most 0.25 s: 1 s behind gives four
// steps of 0.25, and 0.6 s gives 0.25, 0.25 and 0.1.
void MacModel::catchUp() {
  const nanoseconds present = now();
  // Past an hour every lag has settled; simulating more only costs time.
  nanoseconds remaining = std::min(present - modelTime_, kLongestCatchUp);
  // modelTime_ moves to the present even when more than an hour was cut off, so the excess is
  // dropped, not deferred.
  modelTime_ = present;
  while (remaining > nanoseconds::zero()) {
    const double seconds = std::min(std::chrono::duration<double>(remaining).count(), kStepSeconds);
    step(seconds);
    remaining -= std::chrono::duration_cast<nanoseconds>(std::chrono::duration<double>(seconds));
  }
}

// Linear between 55 and 90 C: at 72.5 C the share is 0.5, so with min 1200 and max 5000 the target
// is 3100.
double MacModel::automaticTarget(const Fan& fan) const {
  const double share = std::clamp((temperature - kAutomaticLowC) / (kAutomaticHighC - kAutomaticLowC), 0.0, 1.0);
  return fan.min + (fan.max - fan.min) * share;
}

void MacModel::step(double seconds) {
  double cooling = 0;
  for (Fan& fan : fans) {
    // Fans not in manual mode follow the curve on every step, overwriting any target written to
    // them.
    if (fan.mode != kModeManual) {
      fan.target = automaticTarget(fan);
    }
    // A non-finite target, such as a manual target write of NaN, leaves the actual speed where it
    // was.
    if (std::isfinite(fan.target)) {
      // Fans never head above their max or below 0: a manual target of 9000 with max 5000 drives
      // actual toward 5000.
      const double reachable = std::clamp(fan.target, 0.0, fan.max);
      fan.actual += (reachable - fan.actual) * lagFactor(seconds, kFanLagSeconds);
    }
    // Cooling is each fan's share of its maximum averaged over the fans; a fan with max 0 adds
    // nothing, and with no fans cooling stays 0.
    cooling += fan.max > 0 ? fan.actual / fan.max : 0;
  }
  if (!fans.empty()) {
    cooling /= static_cast<double>(fans.size());
  }
  // While pinned the temperature stays as set, though the fans keep moving.
  if (!pinned) {
    // Load 0.5 with fans averaging half their maximum settles at 35 + 30 - 10 = 55 C.
    const double settled = kAmbientC + kLoadHeatC * load - kFanCoolingC * cooling;
    temperature += (settled - temperature) * lagFactor(seconds, kThermalLagSeconds);
  }
}

// Idle time grows with the model clock from idleSetAt, starting from idleBase.
double MacModel::idleSeconds() const {
  return idleBase + std::chrono::duration<double>(now() - idleSetAt).count();
}

bool MacModel::hasFault(FaultKind kind) const {
  return std::any_of(faults.begin(), faults.end(), [&](const Fault& fault) { return fault.kind == kind; });
}

// Only the first four characters of the fault's key are compared, so a five-character fault key
// matches the four-character key it starts with.
bool MacModel::hasFault(FaultKind kind, const std::string& key) const {
  return std::any_of(faults.begin(), faults.end(), [&](const Fault& fault) {
    return fault.kind == kind && (fault.key.empty() || fault.key.substr(0, 4) == key);
  });
}

// Eight services in a fixed order, some with fixed readings and one without a name; when pinned
// every PMU tdie reads the die temperature, otherwise they sit 0 to 3 C below it.
std::vector<standin::HIDService> MacModel::temperatureServices() const {
  const double die = temperature;
  auto dieReading = [&](double belowC) { return pinned ? die : die - belowC; };
  return {
      {std::string("PMU tdie1"), dieReading(0.0)},  {std::string("PMU tcal"), 51.5},
      {std::string("PMU tdie2"), dieReading(1.5)},  {std::string("NAND CH0 temp"), die - 8.0},
      {std::string("PMU tdie3"), dieReading(0.75)}, {std::nullopt, 40.0},
      {std::string("gas gauge battery"), 31.0},     {std::string("PMU tdie4"), dieReading(3.0)},
  };
}

// Speeds and limits are 4-byte "flt " values and the mode a single "ui8 " byte; nan-speeds affects
// only actual and target, never the limits.
std::optional<MacModel::KeyValue> MacModel::fanKeyValue(const std::string& key) const {
  const std::optional<std::size_t> index = fanIndex(key, fans.size());
  if (!index) {
    return std::nullopt;
  }
  const Fan& fan = fans[*index];
  const std::string suffix = key.substr(2);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const bool nanSpeeds = hasFault(FaultKind::nanSpeeds);
  if (suffix == "Ac") {
    return KeyValue{4, "flt ", floatBytes(nanSpeeds ? nan : fan.actual)};
  }
  if (suffix == "Tg") {
    return KeyValue{4, "flt ", floatBytes(nanSpeeds ? nan : fan.target)};
  }
  if (suffix == "Mn") {
    return KeyValue{4, "flt ", floatBytes(fan.min)};
  }
  if (suffix == "Mx") {
    return KeyValue{4, "flt ", floatBytes(fan.max)};
  }
  if (suffix == "Md") {
    return KeyValue{1, "ui8 ", {fan.mode}};
  }
  return std::nullopt;
}

// Stored keys are looked up first, so a stored key named like FNum or a fan key shadows the
// computed one; its size is the stored value's length.
std::optional<MacModel::KeyValue> MacModel::keyValue(const std::string& key) const {
  if (auto stored = storedKeys.find(key); stored != storedKeys.end()) {
    return KeyValue{static_cast<std::uint32_t>(stored->second.value.size()), stored->second.type, stored->second.value};
  }
  // The no-fans fault changes only FNum; the fan keys themselves still answer.
  if (key == "FNum") {
    const auto count = static_cast<std::uint8_t>(hasFault(FaultKind::noFans) ? 0 : fans.size());
    return KeyValue{1, "ui8 ", {count}};
  }
  if (key == "Ftst") {
    return KeyValue{1, "ui8 ", {ftst}};
  }
  return fanKeyValue(key);
}

// Any mode other than manual takes effect at once and resets the target to the automatic one.
MacModel::WriteOutcome MacModel::writeFanKey(std::size_t index, const std::string& suffix, const Bytes& bytes) {
  Fan& fan = fans[index];
  const std::string key = "F" + std::to_string(index) + suffix;
  if (suffix == "Md") {
    if (bytes[0] != kModeManual) {
      fan.mode = bytes[0];
      fan.target = automaticTarget(fan);
      return WriteOutcome::accepted;
    }
    // The SMC acknowledges the request but holds the mode back until the unlock has settled.
    const bool unlocked = ftst == 1 && now() - ftstSetAt >= options.unlockDelay;
    // Manual mode needs Ftst at 1 for at least unlockDelay; an earlier write, or one under
    // mode-never-takes, is still reported accepted with the mode unchanged, so only reading Md
    // back shows whether it took.
    if (unlocked && !hasFault(FaultKind::modeNeverTakes, key)) {
      fan.mode = kModeManual;
    }
    return WriteOutcome::accepted;
  }
  if (suffix == "Tg") {
    if (hasFault(FaultKind::targetRefused, key)) {
      return WriteOutcome::refused;
    }
    // Under automatic control the system sets the target again at once.
    fan.target = fan.mode == kModeManual ? floatValue(bytes) : automaticTarget(fan);
    return WriteOutcome::accepted;
  }
  // Ac, Mn, Mx and any other fan suffix are read-only.
  return WriteOutcome::refused;
}

// Stored keys take any bytes of the checked size; for Ftst only a change to 1 records the time, so
// rewriting 1 does not restart the unlock delay.
MacModel::WriteOutcome MacModel::writeKey(const std::string& key, const Bytes& bytes) {
  if (auto stored = storedKeys.find(key); stored != storedKeys.end()) {
    stored->second.value = bytes;
    return WriteOutcome::accepted;
  }
  if (key == "Ftst") {
    if (bytes[0] == 1 && ftst != 1) {
      ftstSetAt = now();
    }
    ftst = bytes[0];
    return WriteOutcome::accepted;
  }
  if (const std::optional<std::size_t> index = fanIndex(key, fans.size())) {
    return writeFanKey(*index, key.substr(2), bytes);
  }
  return WriteOutcome::refused;
}

// Checks in a fixed order: absent key or missing-key fault, then result-byte fault, then the size
// fault, then the command.
SmcReply MacModel::answer(const SmcRequest& request) {
  SmcReply reply;
  std::optional<KeyValue> value = keyValue(request.key);
  if (!value || hasFault(FaultKind::missingKey, request.key)) {
    reply.result = kResultKeyNotFound;
    return reply;
  }
  if (hasFault(FaultKind::resultByte, request.key)) {
    reply.result = kResultInjected;
    return reply;
  }
  if (hasFault(FaultKind::wrongKeySize, request.key)) {
    // Swaps the reported size, 2 to 4 and every other size to 2, truncating or zero-padding the
    // bytes to match.
    value->size = value->size == 2 ? 4 : 2;
    value->bytes.resize(value->size);
  }
  switch (static_cast<SmcCommand>(request.command)) {
    case SmcCommand::info:
      reply.dataSize = value->size;
      reply.dataType = fourCharCode(value->type);
      return reply;
    case SmcCommand::read:
      // A read must ask for exactly the key's size: reading a 4-byte float key with dataSize 2
      // gives the bad-size result.
      if (request.dataSize != value->size) {
        reply.result = kResultBadSize;
        return reply;
      }
      // Copies at most the block's data area, so a key wider than it is read truncated.
      std::copy_n(value->bytes.begin(), std::min<std::size_t>(value->size, kBlockDataBytes), reply.data.begin());
      return reply;
    case SmcCommand::write: {
      // A key wider than the data area cannot be written whole through this block.
      if (request.dataSize != value->size || value->size == 0 || value->size > kBlockDataBytes ||
          hasFault(FaultKind::wrongKeySize, request.key)) {
        reply.result = kResultBadSize;
        return reply;
      }
      const Bytes bytes(request.data.begin(), request.data.begin() + value->size);
      reply.result = writeKey(request.key, bytes) == WriteOutcome::accepted ? 0 : kResultRefused;
      return reply;
    }
  }
  // Any command byte other than info, read and write is refused.
  reply.result = kResultRefused;
  return reply;
}

// Every exchange is counted, failing ones included; a kernel-error fault returns before answering,
// so it leaves no reply block and no write record.
MacModel::Exchange MacModel::exchange(std::span<const std::uint8_t, kBlockBytes> block) {
  ++exchanges;
  const SmcRequest request = parseRequest(block);
  if (hasFault(FaultKind::kernelError, request.key)) {
    return {kIOReturnError, {}};
  }
  const SmcReply reply = answer(request);
  // Every write attempt is logged with whether it succeeded, refused and wrongly sized ones
  // included, its data cut to the data area.
  if (request.command == static_cast<std::uint8_t>(SmcCommand::write)) {
    const std::size_t shown = std::min<std::size_t>(request.dataSize, kBlockDataBytes);
    writes.push_back(
        {request.key, Bytes(request.data.begin(), request.data.begin() + static_cast<long>(shown)), reply.result == 0});
  }
  return {kIOReturnSuccess, buildReply(request, reply)};
}

}  // namespace nimsim
