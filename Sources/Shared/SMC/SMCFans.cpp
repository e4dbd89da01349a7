// The fans as the SMC keeps them: the readout of every fan, the manual hold at one target speed and the
// release back to the system's automatic control. Values are decoded by their length alone; the key's
// type code is never consulted.
#include <array>
#include <bit>
#include <cmath>
#include <string>

#include "Shared/SMC/SMC.hpp"

namespace nimbrel {

namespace {

constexpr std::string_view kFanCountKey = "FNum";
// While this flag is 1 the system lets the mode keys take manual mode.
constexpr std::string_view kForcedModeKey = "Ftst";
constexpr std::array<std::uint8_t, 1> kOn{1};
constexpr std::array<std::uint8_t, 1> kOff{0};
constexpr std::size_t kSpeedBytes = 4;

std::string fanKey(unsigned fan, std::string_view suffix) {
  return "F" + std::to_string(fan) + std::string(suffix);
}

bool isSet(const std::optional<SMC::Bytes>& value) {
  return value && !value->empty() && value->front() == 1;
}

// Exactly four bytes: a little-endian single-precision number. Anything else is no speed.
std::optional<double> speedFrom(const std::optional<SMC::Bytes>& value) {
  if (!value || value->size() != kSpeedBytes) {
    return std::nullopt;
  }
  std::uint32_t bits = 0;
  for (std::size_t i = 0; i < kSpeedBytes; ++i) {
    bits |= static_cast<std::uint32_t>((*value)[i]) << (8 * i);
  }
  return static_cast<double>(std::bit_cast<float>(bits));
}

std::array<std::uint8_t, kSpeedBytes> speedBytes(double rpm) {
  // Out-of-range doubles become an infinity here; a float, unlike an integer, can hold that.
  const auto bits = std::bit_cast<std::uint32_t>(static_cast<float>(rpm));
  std::array<std::uint8_t, kSpeedBytes> bytes{};
  for (std::size_t i = 0; i < kSpeedBytes; ++i) {
    bytes.at(i) = static_cast<std::uint8_t>(bits >> (8 * i));
  }
  return bytes;
}

// The lower bound goes first, so an upper limit below the lower one wins. A limit that is not a number
// fails its comparison and is passed over.
double clampedTarget(double rpm, double lower, double upper) {
  const double raised = rpm <= lower ? lower : rpm;
  return upper < raised ? upper : raised;
}

}  // namespace

std::uint8_t SMC::fanCount() {
  const auto value = read(kFanCountKey);
  return value && !value->empty() ? value->front() : std::uint8_t{0};
}

std::vector<Fan> SMC::fans() {
  const unsigned count = fanCount();
  std::vector<Fan> result;
  result.reserve(count);
  for (unsigned i = 0; i < count; ++i) {
    Fan fan;
    fan.actual = speedFrom(read(fanKey(i, "Ac"))).value_or(0.0);
    fan.target = speedFrom(read(fanKey(i, "Tg"))).value_or(0.0);
    fan.min = speedFrom(read(fanKey(i, "Mn"))).value_or(0.0);
    fan.max = speedFrom(read(fanKey(i, "Mx"))).value_or(0.0);
    fan.manual = isSet(read(fanKey(i, "Md")));
    result.push_back(fan);
  }
  return result;
}

bool SMC::holdManualMode(unsigned fan) {
  const std::string modeKey = fanKey(fan, "Md");
  if (isSet(read(modeKey))) {
    return true;
  }
  // Right after the flag is set the SMC ignores mode writes for a while; keep asking until it takes.
  for (int attempt = 0; attempt < kModeAttempts; ++attempt) {
    write(modeKey, kOn);
    if (isSet(read(modeKey))) {
      return true;
    }
    sleep_(kModeRetrySleep);
  }
  return false;
}

bool SMC::writeTarget(unsigned fan, double rpm) {
  const double lower = speedFrom(read(fanKey(fan, "Mn"))).value_or(0.0);
  const double upper = speedFrom(read(fanKey(fan, "Mx"))).value_or(rpm);
  return write(fanKey(fan, "Tg"), speedBytes(clampedTarget(rpm, lower, upper)));
}

bool SMC::setManual(double rpm) {
  // A target that is not a number would reach the fan controller as such: refuse it before any write.
  if (std::isnan(rpm)) {
    return false;
  }
  const unsigned count = fanCount();
  if (count == 0) {
    return false;
  }
  if (!isSet(read(kForcedModeKey))) {
    write(kForcedModeKey, kOn);
  }
  for (unsigned i = 0; i < count; ++i) {
    if (!holdManualMode(i) || !writeTarget(i, rpm)) {
      return false;
    }
  }
  return true;
}

void SMC::releaseToSystem() {
  const unsigned count = fanCount();
  for (unsigned i = 0; i < count; ++i) {
    write(fanKey(i, "Md"), kOff);
  }
  // Cleared even when the fans cannot be counted, so no forced mode outlives the daemon's hold.
  write(kForcedModeKey, kOff);
}

}  // namespace nimbrel
