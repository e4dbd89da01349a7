// Serving one connection: requests strictly one after another, each answered by its own reply.
#include "Helper/StandInListenerConnection.hpp"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace nimbrel {

namespace {

using ControlWire::Frame;
using ControlWire::Kind;

// Where a reply arrives, from whatever thread the service answers on. It is shared with the reply
// callback, so a callback that runs late still has somewhere to put its answer.
class ReplySlot {
 public:
  void deliver(Frame frame) {
    {
      const std::lock_guard lock(mutex_);
      if (frame_) {
        return;
      }
      frame_ = std::move(frame);
    }
    arrived_.notify_one();
  }

  // The service answers every request exactly once, so this wait ends; the main queue may hold it up
  // while a control step waits on the SMC.
  Frame wait() {
    std::unique_lock lock(mutex_);
    arrived_.wait(lock, [this] { return frame_.has_value(); });
    return *frame_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::optional<Frame> frame_;
};

}  // namespace

StandInListenerConnection::StandInListenerConnection(FrameChannel channel, const ControlRequests& requests,
                                                     std::chrono::steady_clock::duration requestTimeout,
                                                     std::chrono::steady_clock::duration replyTimeout)
    : channel_(std::move(channel)), requests_(requests), requestTimeout_(requestTimeout), replyTimeout_(replyTimeout) {}

void StandInListenerConnection::serve() {
  while (true) {
    const auto request = channel_.receive(std::chrono::steady_clock::now() + requestTimeout_);
    if (!request) {
      return;
    }
    const auto reply = answer(*request);
    if (!reply || !channel_.send(*reply, std::chrono::steady_clock::now() + replyTimeout_)) {
      return;
    }
  }
}

std::optional<Frame> StandInListenerConnection::answer(const Frame& request) {
  auto slot = std::make_shared<ReplySlot>();
  switch (request.kind) {
    case Kind::fetchStatus:
      if (!request.data.empty()) {
        return std::nullopt;
      }
      requests_.fetchStatus([slot](std::optional<std::string> document) {
        slot->deliver(document ? Frame{Kind::statusDocument, std::move(*document)}
                               : Frame{Kind::statusUnavailable, {}});
      });
      break;
    case Kind::applyConfig:
      requests_.applyConfig(request.data, [slot](bool applied) {
        slot->deliver(Frame{applied ? Kind::applied : Kind::refused, {}});
      });
      break;
    default:
      return std::nullopt;
  }
  return slot->wait();
}

}  // namespace nimbrel
