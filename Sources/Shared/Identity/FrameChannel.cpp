// Frame-sized reads and writes on a socket, with poll bounding every wait.
#include "Shared/Identity/FrameChannel.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string>

namespace nimbrel {

namespace {

// The poll timeout for the time still left before the deadline. It is 0 once the deadline is
// reached or past, so poll then checks readiness once without waiting. It is capped at INT_MAX
// because poll takes an int.
int millisecondsUntil(FrameChannel::Deadline deadline) {
  const auto left = deadline - std::chrono::steady_clock::now();
  if (left <= std::chrono::steady_clock::duration::zero()) {
    return 0;
  }
  // Rounded up, so a wait never ends just short of the deadline and spins.
  const auto millis = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return millis > INT_MAX ? INT_MAX : static_cast<int>(millis);
}

}  // namespace

// The descriptor is stored as given. A negative value gives a channel whose destructor closes
// nothing.
FrameChannel::FrameChannel(int socket) : socket_(socket) {}

FrameChannel::~FrameChannel() {
  if (socket_ >= 0) {
    ::close(socket_);
  }
}

// The source is left holding -1, so only the new channel's destructor closes the socket.
FrameChannel::FrameChannel(FrameChannel&& other) noexcept : socket_(other.socket_) {
  other.socket_ = -1;
}

// One deadline covers both reads, so it bounds the time for the whole frame, not for each read.
std::optional<ControlWire::Frame> FrameChannel::receive(Deadline deadline) {
  ControlWire::Header header{};
  if (!readExactly(reinterpret_cast<char*>(header.data()), header.size(), deadline)) {
    return std::nullopt;
  }
  // The length is checked before the body is allocated, so a header can never make this allocate
  // more than kMaxBodyBytes (1 MiB).
  const auto length = ControlWire::bodyLength(header);
  if (!length) {
    return std::nullopt;
  }
  std::string body(*length, '\0');
  if (!readExactly(body.data(), body.size(), deadline)) {
    return std::nullopt;
  }
  // The whole body has been read by this point, even when its kind byte turns out to be unknown.
  return ControlWire::decodeBody(body);
}

bool FrameChannel::send(const ControlWire::Frame& frame, Deadline deadline) {
  // encode refuses an oversized body before any byte is written.
  const auto bytes = ControlWire::encode(frame);
  return bytes && writeAll(bytes->data(), bytes->size(), deadline);
}

bool FrameChannel::readExactly(char* into, std::size_t count, Deadline deadline) {
  std::size_t done = 0;
  while (done < count) {
    if (!waitFor(POLLIN, deadline)) {
      return false;
    }
    // MSG_DONTWAIT keeps the call from blocking past the deadline if data reported by poll is gone
    // by now; EAGAIN then leads back to waitFor. A return of 0 means the peer closed before count
    // bytes arrived.
    const ssize_t got = ::recv(socket_, into + done, count - done, MSG_DONTWAIT);
    if (got == 0) {
      return false;
    }
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) {
        continue;
      }
      return false;
    }
    done += static_cast<std::size_t>(got);
  }
  return true;
}

bool FrameChannel::writeAll(const char* from, std::size_t count, Deadline deadline) {
  std::size_t done = 0;
  while (done < count) {
    if (!waitFor(POLLOUT, deadline)) {
      return false;
    }
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error, which ends the write with
    // false, instead of a SIGPIPE.
    const ssize_t put = ::send(socket_, from + done, count - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (put < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) {
        continue;
      }
      return false;
    }
    done += static_cast<std::size_t>(put);
  }
  return true;
}

// True once the socket is ready for `events` (or has hung up, which the next call then reports).
bool FrameChannel::waitFor(short events, Deadline deadline) {
  while (true) {
    pollfd entry{socket_, events, 0};
    // The timeout is worked out again on each pass, so retries after EINTR never stretch the total
    // wait past the deadline.
    const int ready = ::poll(&entry, 1, millisecondsUntil(deadline));
    if (ready > 0) {
      return true;
    }
    // errno is read only when poll returned -1; a return of 0 means the deadline passed.
    if (ready == 0 || errno != EINTR) {
      return false;
    }
  }
}

}  // namespace nimbrel
