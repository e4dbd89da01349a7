// nimbrelctl's side of the control socket: one connection per request, a frame out, a frame back.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace nimbrelctl {

// The daemon could not be reached, or went away without answering; `reason` is one line for the user.
struct Unreachable {
  std::string reason;
};

class ControlClient {
 public:
  // An accepted configuration waits for the daemon's control step, which can wait on the SMC for
  // seconds; a daemon that has not answered after this is taken as gone.
  static constexpr std::chrono::seconds kAnswerTimeout{60};

  explicit ControlClient(std::string socketPath);

  // The status document as received; an empty optional when the daemon could not encode its status.
  std::variant<std::optional<std::string>, Unreachable> fetchStatus() const;
  // Whether the daemon applied the configuration (`data` is sent unchanged).
  std::variant<bool, Unreachable> applyConfig(std::string_view data) const;

  const std::string& socketPath() const { return socketPath_; }

 private:
  std::string socketPath_;
};

}  // namespace nimbrelctl
