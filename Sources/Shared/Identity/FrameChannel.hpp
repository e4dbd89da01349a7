// One connected control socket, seen as a channel of frames: whole frames in and out, each before a
// deadline, so a peer that stalls halfway can never hold the other side forever.
#pragma once

#include <chrono>
#include <optional>

#include "Shared/Identity/ControlWire.hpp"

namespace nimbrel {

class FrameChannel {
 public:
  using Deadline = std::chrono::steady_clock::time_point;

  // Takes ownership of a connected stream socket; it is closed exactly once, by the destructor.
  explicit FrameChannel(int socket);
  ~FrameChannel();
  FrameChannel(FrameChannel&& other) noexcept;
  FrameChannel& operator=(FrameChannel&&) = delete;
  FrameChannel(const FrameChannel&) = delete;
  FrameChannel& operator=(const FrameChannel&) = delete;

  // The next frame; none when the peer closes, the deadline passes, the announced length is out of
  // bounds or the kind is unknown. After a none the channel is not in step with its peer any more.
  std::optional<ControlWire::Frame> receive(Deadline deadline);
  // Writes the whole frame; false when it is too large, the peer is gone or the deadline passes.
  // Never raises SIGPIPE.
  bool send(const ControlWire::Frame& frame, Deadline deadline);

 private:
  bool readExactly(char* into, std::size_t count, Deadline deadline);
  bool writeAll(const char* from, std::size_t count, Deadline deadline);
  bool waitFor(short events, Deadline deadline);

  int socket_;
};

}  // namespace nimbrel
