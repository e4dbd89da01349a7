// One admitted connection of the stand-in listener: read a request frame, hand it over, wait for its one
// reply, write it back, and again, until the client leaves, stalls or sends something that is no request.
#pragma once

#include <chrono>

#include "Helper/StandInListener.hpp"
#include "Shared/Identity/FrameChannel.hpp"

namespace nimbrel {

class StandInListenerConnection {
 public:
  StandInListenerConnection(FrameChannel channel, const ControlRequests& requests,
                            std::chrono::steady_clock::duration requestTimeout,
                            std::chrono::steady_clock::duration replyTimeout);

  // Serves requests until the connection ends; the socket is closed when the object goes.
  void serve();

 private:
  // The reply frame for one request; none when the request is not one the daemon serves.
  std::optional<ControlWire::Frame> answer(const ControlWire::Frame& request);

  FrameChannel channel_;
  const ControlRequests& requests_;
  std::chrono::steady_clock::duration requestTimeout_;
  std::chrono::steady_clock::duration replyTimeout_;
};

}  // namespace nimbrel
