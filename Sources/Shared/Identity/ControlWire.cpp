// Encoding and decoding of control-socket frames.
#include "Shared/Identity/ControlWire.hpp"

#include "nimbrel/BuildSettings.hpp"

namespace nimbrel::ControlWire {

namespace {

bool isKnownKind(std::uint8_t byte) {
  switch (static_cast<Kind>(byte)) {
    case Kind::fetchStatus:
    case Kind::applyConfig:
    case Kind::statusDocument:
    case Kind::statusUnavailable:
    case Kind::applied:
    case Kind::refused:
      return true;
  }
  return false;
}

}  // namespace

std::optional<std::string> encode(const Frame& frame) {
  const std::size_t body = 1 + frame.data.size();
  // Data of kMaxBodyBytes or more is refused because the body adds the kind byte, so it must still
  // pass bodyLength's limit on the receiving side.
  if (frame.data.size() >= kMaxBodyBytes) {
    return std::nullopt;
  }
  std::string out;
  out.reserve(kHeaderBytes + body);
  // Writes the body length as four bytes, most significant first: data "ab" gives body 3 and
  // header bytes 00 00 00 03.
  for (int shift = 24; shift >= 0; shift -= 8) {
    out.push_back(static_cast<char>((body >> shift) & 0xFFU));
  }
  out.push_back(static_cast<char>(frame.kind));
  out += frame.data;
  return out;
}

std::optional<std::size_t> bodyLength(const Header& header) {
  std::size_t length = 0;
  for (const std::uint8_t byte : header) {
    length = (length << 8) | byte;
  }
  // Zero is refused because every body holds at least the kind byte.
  if (length == 0 || length > kMaxBodyBytes) {
    return std::nullopt;
  }
  return length;
}

std::optional<Frame> decodeBody(std::string_view body) {
  if (body.empty()) {
    return std::nullopt;
  }
  const auto kindByte = static_cast<std::uint8_t>(body.front());
  // An unknown kind byte refuses the whole frame, so a receiver never sees a Kind outside the six
  // that isKnownKind lists.
  if (!isKnownKind(kindByte)) {
    return std::nullopt;
  }
  // Everything after the kind byte is the data, and it may be empty.
  return Frame{static_cast<Kind>(kindByte), std::string(body.substr(1))};
}

std::string socketPath(std::string_view machServiceName) {
  std::string path = "/run/nimbrel/";
  path += machServiceName;
  path += ".sock";
  return path;
}

std::string socketPath() {
  return socketPath(build::kMachServiceName);
}

}  // namespace nimbrel::ControlWire
