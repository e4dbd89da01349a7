// The stand-in control socket's wire format, shared by the daemon's listener and nimbrelctl: where the
// socket lives, and frames of one request or one reply each.
//
// A frame is a 4-byte big-endian body length followed by the body: one kind byte, then the kind's data
// (the configuration document of an apply request, the status document of a status reply, else none).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nimbrel::ControlWire {

inline constexpr std::size_t kHeaderBytes = 4;
// Far above the largest configuration the service accepts (65,535 bytes), so that larger ones still
// reach the service and get its answer, while a length no request could have closes the connection.
inline constexpr std::size_t kMaxBodyBytes = std::size_t{1} << 20;

enum class Kind : std::uint8_t {
  fetchStatus = 0x01,        // request, no data
  applyConfig = 0x02,        // request, data: the configuration document
  statusDocument = 0x81,     // reply, data: the status document
  statusUnavailable = 0x82,  // reply, no data: the status could not be encoded
  applied = 0x83,            // reply, no data
  refused = 0x84,            // reply, no data
};

struct Frame {
  Kind kind = Kind::fetchStatus;
  std::string data;
  bool operator==(const Frame&) const = default;
};

using Header = std::array<std::uint8_t, kHeaderBytes>;

// The whole frame, header first; none when the body would exceed kMaxBodyBytes.
std::optional<std::string> encode(const Frame& frame);
// The body length a header announces; none when it is 0 or above kMaxBodyBytes.
std::optional<std::size_t> bodyLength(const Header& header);
// The frame of one body; none when it is empty or its kind byte is not one of ours.
std::optional<Frame> decodeBody(std::string_view body);

// "/run/nimbrel/" + the Mach service name + ".sock".
std::string socketPath(std::string_view machServiceName);
// The socket of this build's Mach service name.
std::string socketPath();

}  // namespace nimbrel::ControlWire
