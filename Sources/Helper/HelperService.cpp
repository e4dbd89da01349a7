// The service's requests: refusals answered on the arriving thread, every controller access as one
// work item on the main queue, which serialises it with the ticks and the stop.
#include "Helper/HelperService.hpp"

#include <dispatch/dispatch.h>

#include <memory>
#include <utility>

#include "Shared/Model/FanConfig.hpp"

namespace nimbrel {

namespace {

// Hands `work` to the main queue; the queue's item owns it (and so every reply it captured) until it
// has run, then destroys it.
template <typename Work>
void submitToMainQueue(Work work) {
  auto item = std::make_unique<Work>(std::move(work));
  dispatch_async_f(dispatch_get_main_queue(), item.release(), [](void* context) {
    const std::unique_ptr<Work> owned(static_cast<Work*>(context));
    (*owned)();
  });
}

}  // namespace

HelperService::HelperService(FanController& controller) : controller_(controller) {}

void HelperService::fetchStatus(StatusReply reply) const {
  submitToMainQueue([controller = &controller_, reply = std::move(reply)]() mutable {
    std::optional<std::string> document = controller->status().encode();
    const StatusReply answer = std::move(reply);
    answer(std::move(document));
  });
}

void HelperService::applyConfig(std::string_view data, ApplyReply reply) const {
  if (data.size() >= kConfigLimitBytes) {
    reply(false);
    return;
  }
  std::optional<FanConfig> config = FanConfig::decode(data);
  if (!config) {
    reply(false);
    return;
  }
  submitToMainQueue([controller = &controller_, config = *config, reply = std::move(reply)]() mutable {
    controller->apply(config);
    const ApplyReply answer = std::move(reply);
    answer(true);
  });
}

}  // namespace nimbrel
