// The daemon's one controller: the configuration in force, the memory of what it last did to the fans,
// the last status snapshot, and the operations that change them: the control step, applying a new
// configuration, and the release sequence every hand-back of the fans runs.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Shared/Model/FanConfig.hpp"
#include "Shared/Model/FanState.hpp"
#include "Shared/Model/FanStatus.hpp"
#include "Shared/SMC/SMC.hpp"

namespace nimbrel {

// What the sensors said in one step; the temperature is 0 when no sensor gave a value.
struct SensorReadings {
  double temperature = 0;
  bool onAC = false;
  double idleSeconds = 0;
};

class FanController {
 public:
  // Reads the version from the main bundle and the configuration from `configURL()`.
  explicit FanController(std::shared_ptr<SMC> smc);
  // The same with the configuration file at another place (tests).
  FanController(std::shared_ptr<SMC> smc, std::filesystem::path configLocation);

  // The platform's fixed place of the configuration file.
  static const std::filesystem::path& configURL();

  // One control decision: read, decide, hold or release, log, and replace `status()`.
  void step();
  // Makes `config` (sanitised against the fans of this moment) the one in force, saves it, and steps.
  void apply(const FanConfig& config);
  // The release sequence: fans back to the system, hold forgotten, "released fans to macOS (reason)".
  void release(std::string_view reason);

  const FanStatus& status() const { return status_; }
  const FanConfig& config() const { return config_; }
  const std::string& version() const { return version_; }
  bool holding() const { return holding_; }
  double lastTarget() const { return lastTarget_; }
  std::optional<FanState> lastState() const { return lastState_; }

 private:
  // The hold path: safety, ramp-down, rounding, the rewrite skip, then the SMC. Returns the final state.
  FanState hold(FanState state, double target, double hardwareMax, const SensorReadings& readings,
                const std::vector<Fan>& fansBefore);
  void releaseIfHeld(FanState state, const std::vector<Fan>& fansBefore);
  void finishStep(FanState state, const SensorReadings& readings, std::vector<Fan> fansAfter);
  std::optional<std::string> save(const FanConfig& config) const;
  static SensorReadings readSensors();

  std::shared_ptr<SMC> smc_;
  std::string version_;
  FanConfig config_;
  bool holding_ = false;
  double lastTarget_ = 0;
  std::optional<FanState> lastState_;
  FanStatus status_;
  std::filesystem::path configLocation_;
};

}  // namespace nimbrel
