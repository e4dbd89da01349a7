// The controller: construction, the control step, applying a configuration and the release sequence.
#include "Helper/FanController.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "Helper/ConfigFile.hpp"
#include "Helper/Log.hpp"
#include "Helper/MainBundle.hpp"
#include "Shared/Model/Json.hpp"
#include "Shared/Sensors/Sensors.hpp"
#include "nimbrel/BuildSettings.hpp"

namespace nimbrel {
namespace {

// At or above this chip temperature the hold path drops the asked-for target and drives the fans
// at the hardware maximum.
constexpr double kSafetyTemperatureCelsius = 95;
// The most the held target may fall in one step; rises are taken at once.
constexpr double kRampDownStepRPM = 200;
// While every fan is manual and a hold is in force, targets closer than this to the last written
// one are not written again.
constexpr double kRewriteThresholdRPM = 50;
constexpr double kSecondsPerIdleMinute = 60;

struct HardwareLimits {
  double min = 0;  // the largest fan minimum
  double max = 0;  // the smallest fan maximum
};

// With no fans both limits are 0, which makes sanitising fall back to its own bounds. A limit that
// reads as NaN takes no part (fmax and fmin pass over it), so the result does not depend on which fan
// reports it; only when every fan's reads as NaN is the limit NaN.
HardwareLimits hardwareLimits(const std::vector<Fan>& fans) {
  if (fans.empty()) {
    return {};
  }
  // Seeded from the first fan rather than 0, since fmin against a 0 seed would pin the maximum at
  // 0.
  HardwareLimits limits{fans.front().min, fans.front().max};
  for (const Fan& fan : fans) {
    limits.min = std::fmax(limits.min, fan.min);
    limits.max = std::fmin(limits.max, fan.max);
  }
  return limits;
}

double curveSpeed(const FanConfig& config, double temperature) {
  // The negated comparison also catches NaN bounds; a flat or inverted curve asks for full speed.
  if (!(config.startTemp < config.fullTemp)) {
    return config.maxRPM;
  }
  // Linear between the two temperatures, clamped at both ends: startTemp 50, fullTemp 90, minRPM
  // 2000, maxRPM 6000 at 70 C gives f 0.5 and 4000 rpm.
  const double f = (temperature - config.startTemp) / (config.fullTemp - config.startTemp);
  const double t = f <= 0 ? 0 : (f > 1 ? 1 : f);
  return config.minRPM + t * (config.maxRPM - config.minRPM);
}

// What the policy asks for: a state, and a target speed when the fans are to be held.
struct Decision {
  FanState state = FanState::off;
  std::optional<double> holdTarget;
};

Decision decide(const FanConfig& config, const SensorReadings& readings) {
  switch (config.mode) {
    case FanMode::off:
      return {FanState::off, std::nullopt};
    case FanMode::max:
      return {FanState::max, config.maxRPM};
    case FanMode::smart:
      break;
  }
  // The charger condition is tested before idleness, so a machine on battery that is also idle
  // reports waitingForCharger.
  if (config.requireCharging && !readings.onAC) {
    return {FanState::waitingForCharger, std::nullopt};
  }
  // idleMinutes is turned into seconds: 5 minutes means idle once more than 300 seconds have
  // passed.
  if (config.requireActive && readings.idleSeconds > config.idleMinutes * kSecondsPerIdleMinute) {
    return {FanState::idle, std::nullopt};
  }
  return {FanState::boosting, curveSpeed(config, readings.temperature)};
}

bool allManual(const std::vector<Fan>& fans) {
  return std::all_of(fans.begin(), fans.end(), [](const Fan& fan) { return fan.manual; });
}

bool anyManual(const std::vector<Fan>& fans) {
  return std::any_of(fans.begin(), fans.end(), [](const Fan& fan) { return fan.manual; });
}

std::string stateLine(FanState state, const SensorReadings& readings) {
  return "state " + std::string(toText(state)) + ", " + wholeNumberText(readings.temperature) + " C, " +
         (readings.onAC ? "AC" : "battery") + ", idle " + wholeNumberText(readings.idleSeconds) + " s";
}

// A missing, unreadable or undecodable file all give the default configuration, so start-up never
// stops over the file.
FanConfig loadConfig(const std::filesystem::path& location) {
  const std::optional<std::string> bytes = ConfigFile::readWhole(location);
  if (!bytes) {
    return FanConfig{};
  }
  return FanConfig::decode(*bytes).value_or(FanConfig{});
}

}  // namespace

FanController::FanController(std::shared_ptr<SMC> smc) : FanController(std::move(smc), configURL()) {}

FanController::FanController(std::shared_ptr<SMC> smc, std::filesystem::path configLocation)
    : smc_(std::move(smc)),
      version_(mainBundleVersion().value_or("?")),
      config_(loadConfig(configLocation)),
      configLocation_(std::move(configLocation)) {
  // Filled in now so that status() is meaningful before the first step.
  status_.helperVersion = version_;
  status_.state = FanState::off;
  status_.config = config_;
}

const std::filesystem::path& FanController::configURL() {
  static const std::filesystem::path location(build::kConfigPath);
  return location;
}

SensorReadings FanController::readSensors() {
  SensorReadings readings;
  readings.temperature = Sensors::chipTemperature().value_or(0);
  readings.onAC = Sensors::onACPower();
  readings.idleSeconds = Sensors::idleSeconds();
  return readings;
}

void FanController::release(std::string_view reason) {
  smc_->releaseToSystem();
  holding_ = false;
  lastTarget_ = 0;
  log("released fans to macOS (" + std::string(reason) + ")");
}

void FanController::step() {
  const std::vector<Fan> fans = smc_->fans();
  // With no fans there is no hold or release, but the sensors are still read so the status shows
  // them.
  if (fans.empty()) {
    const SensorReadings readings = readSensors();
    finishStep(FanState::noFans, readings, {});
    return;
  }
  const HardwareLimits limits = hardwareLimits(fans);
  // Sanitised against this step's fans every time; config_ itself stays as applied.
  const FanConfig sanitized = config_.sanitized(limits.min, limits.max);
  const SensorReadings readings = readSensors();
  const Decision decision = decide(sanitized, readings);

  FanState state = decision.state;
  if (decision.holdTarget) {
    state = hold(state, *decision.holdTarget, limits.max, readings, fans);
  } else {
    releaseIfHeld(state, fans);
  }
  // Fans are read again so the status shows what the SMC reports after this step's write or
  // release.
  finishStep(state, readings, smc_->fans());
}

FanState FanController::hold(FanState state, double target, double hardwareMax, const SensorReadings& readings,
                             const std::vector<Fan>& fansBefore) {
  if (readings.temperature >= kSafetyTemperatureCelsius) {
    state = FanState::safety;
    target = hardwareMax;
  } else if (holding_ && target < lastTarget_) {
    // Example: last target 4000, curve asks 3000, the hold goes to 3800, then 3600 on the next
    // step, and so on.
    target = std::max(target, lastTarget_ - kRampDownStepRPM);
  }
  target = std::round(target);

  // A skipped write keeps lastTarget_, so slow drift is written once it adds up to 50 rpm; a fan
  // found back in automatic mode forces the write.
  if (allManual(fansBefore) && holding_ && std::fabs(target - lastTarget_) < kRewriteThresholdRPM) {
    return state;
  }
  // After a refusal holding_ is false, so the next hold tries again with no ramp-down and logs
  // anew on success.
  if (!smc_->setManual(target)) {
    holding_ = false;
    log("SMC refused manual fan mode");
    return FanState::smcRefused;
  }
  // Logged only on the change from not holding to holding.
  if (!holding_) {
    log("holding fans at " + wholeNumberText(target) + " rpm (" + std::string(toText(state)) + ")");
  }
  holding_ = true;
  lastTarget_ = target;
  return state;
}

void FanController::releaseIfHeld(FanState state, const std::vector<Fan>& fansBefore) {
  // Also hands back fans found manual while not holding, such as after an SMC refusal.
  if (holding_ || anyManual(fansBefore)) {
    release(toText(state));
  }
}

void FanController::finishStep(FanState state, const SensorReadings& readings, std::vector<Fan> fansAfter) {
  // lastState_ starts empty, so the first step always logs its state line.
  if (lastState_ != state) {
    log(stateLine(state, readings));
    lastState_ = state;
  }
  FanStatus status;
  status.helperVersion = version_;
  status.state = state;
  status.config = config_;
  status.targetRPM = holding_ ? lastTarget_ : 0;
  status.chipTemp = readings.temperature;
  status.onAC = readings.onAC;
  status.idleSeconds = readings.idleSeconds;
  status.fans = std::move(fansAfter);
  status_ = std::move(status);
}

void FanController::apply(const FanConfig& config) {
  const HardwareLimits limits = hardwareLimits(smc_->fans());
  // The sanitised configuration is what stays in force and what is saved to the file.
  config_ = config.sanitized(limits.min, limits.max);
  // A failed save is only logged; the new configuration still takes effect and the step still
  // runs.
  if (std::optional<std::string> failure = save(config_)) {
    log("could not save config: " + *failure);
  }
  step();
}

std::optional<std::string> FanController::save(const FanConfig& config) const {
  const std::optional<std::string> bytes = writeJsonFileLayout(config.toJson());
  // No bytes means the encoder met a number JSON cannot hold, such as NaN; the file is left as it
  // was.
  if (!bytes) {
    return "the configuration holds a number that JSON cannot represent";
  }
  return ConfigFile::replaceAtomically(configLocation_, *bytes + "\n");
}

}  // namespace nimbrel
