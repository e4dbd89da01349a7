// The two requests the daemon serves for its clients: fetch the status document, apply a configuration
// document. Portable C++; the platform's listener forwards each request here from its own thread.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "Helper/FanController.hpp"

namespace nimbrel {

class HelperService {
 public:
  // Receives the status document, or none when the status could not be encoded.
  using StatusReply = std::function<void(std::optional<std::string> document)>;
  // Receives true when the configuration was taken and applied, false when it was refused.
  using ApplyReply = std::function<void(bool applied)>;

  // Configuration data this long or longer is refused without being decoded.
  static constexpr std::size_t kConfigLimitBytes = 65'536;

  // The controller must outlive every work item this service submits (the daemon never frees it).
  explicit HelperService(FanController& controller);

  // Returns at once; `reply` is called exactly once, on the main queue.
  void fetchStatus(StatusReply reply) const;
  // Returns at once; `reply` is called exactly once: at once with false when the data is too large
  // or not a JSON object, otherwise with true on the main queue after the controller applied it.
  void applyConfig(std::string_view data, ApplyReply reply) const;

 private:
  FanController& controller_;
};

}  // namespace nimbrel
