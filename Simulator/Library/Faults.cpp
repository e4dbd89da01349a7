// The command-line names of the simulated Mac's faults (Library/SimulatedMac.hpp: parseFault, faultHelp).
#include <array>
#include <sstream>

#include "Library/SimulatedMac.hpp"

namespace nimsim {

namespace {

// Whether a fault name takes ":KEY": never, always, or either way.
enum class KeyUse { none, required, optional };

struct FaultName {
  const char* name;
  FaultKind kind;
  KeyUse key;
  const char* help;
};

// plausibleKey refuses keys longer than this.
constexpr std::size_t kMaxKeyChars = 5;

// Order here is the order faultHelp lists the faults in.
constexpr std::array<FaultName, 15> kFaultNames{{
    {"missing-key", FaultKind::missingKey, KeyUse::required, "the SMC key does not exist"},
    {"wrong-key-size", FaultKind::wrongKeySize, KeyUse::required, "the SMC key reports a size of 2 bytes (4 if 2)"},
    {"kernel-error", FaultKind::kernelError, KeyUse::optional, "SMC exchanges fail with a kernel error"},
    {"result-byte", FaultKind::resultByte, KeyUse::required, "the SMC answers the key with a result byte set"},
    {"mode-never-takes", FaultKind::modeNeverTakes, KeyUse::optional, "mode key writes of 1 never take"},
    {"target-refused", FaultKind::targetRefused, KeyUse::optional, "target key writes are refused"},
    {"nan-speeds", FaultKind::nanSpeeds, KeyUse::none, "actual and target speeds read as NaN"},
    {"no-fans", FaultKind::noFans, KeyUse::none, "FNum reads 0"},
    {"no-smc", FaultKind::noSMCService, KeyUse::none, "no AppleSMC service"},
    {"smc-open-refused", FaultKind::smcOpenRefused, KeyUse::none, "opening the AppleSMC user client is refused"},
    {"no-hid-services", FaultKind::noHIDServices, KeyUse::none, "the HID client gets an empty list"},
    {"no-hid-list", FaultKind::noHIDList, KeyUse::none, "the HID client gets no list"},
    {"no-power-snapshot", FaultKind::noPowerSnapshot, KeyUse::none, "no power-source snapshot"},
    {"no-idle-service", FaultKind::noIdleService, KeyUse::none, "no IOHIDSystem registry service"},
    {"no-idle-property", FaultKind::noIdleProperty, KeyUse::none, "IOHIDSystem has no HIDIdleTime"},
}};

// A key is plausible when it has 1 to 5 characters, each printable ASCII other than space: "F0Ac"
// passes, "F0 c" and "" fail.
bool plausibleKey(std::string_view key) {
  if (key.empty() || key.size() > kMaxKeyChars) {
    return false;
  }
  for (char c : key) {
    if (c <= ' ' || c > '~') {
      return false;
    }
  }
  return true;
}

}  // namespace

// Splits at the first colon: "missing-key:F0Ac" gives name "missing-key" and key "F0Ac"; "no-fans"
// gives no key at all.
std::optional<Fault> parseFault(std::string_view text) {
  const std::size_t colon = text.find(':');
  const std::string_view name = text.substr(0, colon);
  const bool hasKey = colon != std::string_view::npos;
  // "kernel-error:" has a colon but an empty key, which plausibleKey refuses, so it is not the
  // same as plain "kernel-error".
  const std::string_view key = hasKey ? text.substr(colon + 1) : std::string_view();
  for (const FaultName& entry : kFaultNames) {
    if (name != entry.name) {
      continue;
    }
    // A key on a keyless fault, no key on a fault that requires one, or an implausible key makes
    // the whole text invalid rather than falling back to another entry.
    if ((entry.key == KeyUse::none && hasKey) || (entry.key == KeyUse::required && !hasKey) ||
        (hasKey && !plausibleKey(key))) {
      return std::nullopt;
    }
    // Without a key the Fault carries an empty string, which MacModel::hasFault treats as matching
    // every key.
    return Fault{entry.kind, std::string(key)};
  }
  return std::nullopt;
}

std::string faultHelp() {
  std::ostringstream out;
  for (const FaultName& entry : kFaultNames) {
    std::string shown = entry.name;
    if (entry.key == KeyUse::required) {
      shown += ":KEY";
    } else if (entry.key == KeyUse::optional) {
      shown += "[:KEY]";
    }
    // Pads the shown name to 24 columns, or one space when it is already 24 or longer, so the help
    // texts line up.
    out << "  " << shown << std::string(shown.size() < 24 ? 24 - shown.size() : 1, ' ') << entry.help << '\n';
  }
  return out.str();
}

}  // namespace nimsim
