// `nimbrelctl set NAME=VALUE…`: named changes to the configuration in force, checked in full before
// anything is sent, so a typo never reaches the daemon half-applied.
#pragma once

#include <cstddef>
#include <string>
#include <variant>
#include <vector>

#include "Shared/Model/FanConfig.hpp"

namespace nimbrelctl {

// Why the assignments were refused; one line for the user.
struct EditRefused {
  std::string reason;
};

class ConfigEdit {
 public:
  // The names are the configuration document's keys (mode, minRPM, maxRPM, startTemp, fullTemp,
  // requireCharging, requireActive, idleMinutes). A mode is smart, max or off; a boolean true or
  // false; a number a finite decimal. Each name at most once; at least one assignment.
  static std::variant<ConfigEdit, EditRefused> parse(const std::vector<std::string>& assignments);

  // `config` with the assignments made.
  nimbrel::FanConfig appliedTo(nimbrel::FanConfig config) const;

  // The accepted names, for help texts.
  static std::string names();

 private:
  using Value = std::variant<nimbrel::FanMode, double, bool>;
  struct Change {
    std::size_t field;  // index into the table of names
    Value value;
  };
  explicit ConfigEdit(std::vector<Change> changes);

  std::vector<Change> changes_;
};

}  // namespace nimbrelctl
