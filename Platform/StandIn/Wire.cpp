// Encoding and framing of the stand-in's socket protocol (standin/Wire.hpp).
#include "standin/Wire.hpp"

#include <sys/socket.h>

#include <array>
#include <bit>
#include <cerrno>

namespace standin::wire {

namespace {

// This byte precedes every property on the wire and selects the PropertyValue alternative that
// follows. Any other value makes Reader::property fail.
enum class PropertyTag : std::uint8_t { number = 0, text = 1, bytes = 2 };

// Services in one list; more than this is a malformed frame, not a machine.
constexpr std::uint32_t kMaxServices = 4096;

// Appends the least significant byte first, whatever the host's byte order. For example, a u32 of
// 0x01020304 becomes the bytes 04 03 02 01.
template <class Unsigned>
void putLittleEndian(Bytes& bytes, Unsigned value) {
  for (std::size_t i = 0; i < sizeof(Unsigned); ++i) {
    bytes.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
  }
}

// Reads exactly sizeof(Unsigned) bytes, so the span must hold at least that many. Reader::take and
// receiveFrame's fixed header guarantee this.
template <class Unsigned>
Unsigned fromLittleEndian(std::span<const std::uint8_t> bytes) {
  Unsigned value = 0;
  for (std::size_t i = 0; i < sizeof(Unsigned); ++i) {
    value = static_cast<Unsigned>(value | (static_cast<Unsigned>(bytes[i]) << (8 * i)));
  }
  return value;
}

// send may write only part of the buffer, so the loop advances until everything is sent. EINTR is
// retried, while any other error or a zero result fails. MSG_NOSIGNAL makes a closed peer produce
// an error instead of a SIGPIPE.
bool sendAll(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) {
      continue;
    }
    if (sent <= 0) {
      return false;
    }
    data += sent;
    size -= static_cast<std::size_t>(sent);
  }
  return true;
}

// A zero result means the peer closed before all the bytes arrived, which is a failure. A receive
// timeout also ends the loop with false.
bool receiveAll(int fd, std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const ssize_t received = ::recv(fd, data, size, 0);
    if (received < 0 && errno == EINTR) {
      continue;
    }
    if (received <= 0) {
      return false;
    }
    data += received;
    size -= static_cast<std::size_t>(received);
  }
  return true;
}

}  // namespace

void Writer::u8(std::uint8_t value) {
  bytes_.push_back(value);
}
void Writer::u32(std::uint32_t value) {
  putLittleEndian(bytes_, value);
}
void Writer::i32(std::int32_t value) {
  // The bit pattern is kept, so -1 is sent as FF FF FF FF, and Reader::i32 turns it back into -1.
  putLittleEndian(bytes_, static_cast<std::uint32_t>(value));
}
void Writer::i64(std::int64_t value) {
  putLittleEndian(bytes_, static_cast<std::uint64_t>(value));
}
void Writer::f64(double value) {
  // The double's eight raw bytes are sent, so every value, NaN included, survives the round trip
  // exactly.
  putLittleEndian(bytes_, std::bit_cast<std::uint64_t>(value));
}

// A four-byte length comes first, then the raw characters with no terminating zero. For example,
// "ab" becomes 02 00 00 00 61 62.
void Writer::text(std::string_view value) {
  u32(static_cast<std::uint32_t>(value.size()));
  bytes_.insert(bytes_.end(), value.begin(), value.end());
}

void Writer::blob(std::span<const std::uint8_t> value) {
  u32(static_cast<std::uint32_t>(value.size()));
  bytes_.insert(bytes_.end(), value.begin(), value.end());
}

void Writer::property(const PropertyValue& value) {
  if (const auto* number = std::get_if<Number>(&value)) {
    u8(static_cast<std::uint8_t>(PropertyTag::number));
    f64(number->value);
  } else if (const auto* string = std::get_if<std::string>(&value)) {
    u8(static_cast<std::uint8_t>(PropertyTag::text));
    text(*string);
  } else {
    u8(static_cast<std::uint8_t>(PropertyTag::bytes));
    blob(std::get<Bytes>(value));
  }
}

// An absent value is the single byte 0. A present one is the byte 1 followed by the tagged
// property.
void Writer::optionalProperty(const std::optional<PropertyValue>& value) {
  u8(value ? 1 : 0);
  if (value) {
    property(*value);
  }
}

// After the presence byte and the count, each service carries its product, a temperature flag, and
// always eight temperature bytes (0 when absent). The entry's layout therefore does not depend on
// the flag.
void Writer::services(const std::optional<std::vector<HIDService>>& value) {
  u8(value ? 1 : 0);
  if (!value) {
    return;
  }
  u32(static_cast<std::uint32_t>(value->size()));
  for (const HIDService& service : *value) {
    optionalProperty(service.product);
    u8(service.temperature ? 1 : 0);
    f64(service.temperature.value_or(0));
  }
}

void Writer::snapshot(const std::optional<PowerSnapshot>& value) {
  u8(value ? 1 : 0);
  if (!value) {
    return;
  }
  // The text is always written, and it is empty when there is no type. The flag before it is what
  // tells an absent type from an empty one.
  u8(value->providingType ? 1 : 0);
  text(value->providingType.value_or(""));
}

// Subtracting instead of adding keeps position_ + count from overflowing, and position_ never
// passes the end. Once a read fails, ok_ stays false and every later read fails, so a sequence of
// reads can be checked only by its results.
std::optional<std::span<const std::uint8_t>> Reader::take(std::size_t count) {
  if (!ok_ || bytes_.size() - position_ < count) {
    ok_ = false;
    return std::nullopt;
  }
  std::span<const std::uint8_t> taken = bytes_.subspan(position_, count);
  position_ += count;
  return taken;
}

std::optional<std::uint8_t> Reader::u8() {
  auto bytes = take(1);
  return bytes ? std::optional((*bytes)[0]) : std::nullopt;
}

std::optional<std::uint32_t> Reader::u32() {
  auto bytes = take(4);
  return bytes ? std::optional(fromLittleEndian<std::uint32_t>(*bytes)) : std::nullopt;
}

std::optional<std::int32_t> Reader::i32() {
  auto value = u32();
  return value ? std::optional(static_cast<std::int32_t>(*value)) : std::nullopt;
}

std::optional<std::int64_t> Reader::i64() {
  auto bytes = take(8);
  return bytes ? std::optional(static_cast<std::int64_t>(fromLittleEndian<std::uint64_t>(*bytes))) : std::nullopt;
}

std::optional<double> Reader::f64() {
  auto bytes = take(8);
  return bytes ? std::optional(std::bit_cast<double>(fromLittleEndian<std::uint64_t>(*bytes))) : std::nullopt;
}

std::optional<std::string> Reader::text() {
  auto bytes = blob();
  return bytes ? std::optional(std::string(bytes->begin(), bytes->end())) : std::nullopt;
}

// A length longer than the bytes that remain fails in take before anything is allocated or copied.
std::optional<Bytes> Reader::blob() {
  auto size = u32();
  if (!size) {
    return std::nullopt;
  }
  auto bytes = take(*size);
  return bytes ? std::optional(Bytes(bytes->begin(), bytes->end())) : std::nullopt;
}

std::optional<PropertyValue> Reader::property() {
  auto tag = u8();
  if (!tag) {
    return std::nullopt;
  }
  // A tag outside the enum matches no case and falls through to clear ok_ below.
  switch (static_cast<PropertyTag>(*tag)) {
    case PropertyTag::number: {
      auto value = f64();
      return value ? std::optional<PropertyValue>(Number{*value}) : std::nullopt;
    }
    case PropertyTag::text: {
      auto value = text();
      return value ? std::optional<PropertyValue>(std::move(*value)) : std::nullopt;
    }
    case PropertyTag::bytes: {
      auto value = blob();
      return value ? std::optional<PropertyValue>(std::move(*value)) : std::nullopt;
    }
  }
  ok_ = false;
  return std::nullopt;
}

// The outer optional is empty when the bytes are malformed; the inner one is empty when the sender
// encoded absence. Any nonzero presence byte counts as present.
std::optional<std::optional<PropertyValue>> Reader::optionalProperty() {
  auto present = u8();
  if (!present) {
    return std::nullopt;
  }
  if (*present == 0) {
    return std::optional<PropertyValue>();
  }
  auto value = property();
  return value ? std::optional(std::optional(std::move(*value))) : std::nullopt;
}

std::optional<std::optional<std::vector<HIDService>>> Reader::services() {
  auto present = u8();
  if (!present) {
    return std::nullopt;
  }
  if (*present == 0) {
    return std::optional<std::vector<HIDService>>();
  }
  auto count = u32();
  // The count is checked against kMaxServices before the loop runs, so a corrupt count ends the
  // read at once.
  if (!count || *count > kMaxServices) {
    ok_ = false;
    return std::nullopt;
  }
  std::vector<HIDService> list;
  for (std::uint32_t i = 0; i < *count; ++i) {
    auto product = optionalProperty();
    auto hasTemperature = u8();
    // The eight temperature bytes are read even when the flag is 0, matching the layout
    // Writer::services always produces.
    auto temperature = f64();
    if (!product || !hasTemperature || !temperature) {
      return std::nullopt;
    }
    list.push_back({std::move(*product), *hasTemperature != 0 ? std::optional(*temperature) : std::nullopt});
  }
  return std::optional(std::move(list));
}

std::optional<std::optional<PowerSnapshot>> Reader::snapshot() {
  auto present = u8();
  if (!present) {
    return std::nullopt;
  }
  if (*present == 0) {
    return std::optional<PowerSnapshot>();
  }
  // Both the flag and the text are read before either is checked. This mirrors the writer, which
  // always emits both.
  auto hasType = u8();
  auto type = text();
  if (!hasType || !type) {
    return std::nullopt;
  }
  PowerSnapshot snapshot;
  if (*hasType != 0) {
    snapshot.providingType = std::move(*type);
  }
  return std::optional(std::move(snapshot));
}

// An oversized payload is refused before any byte is written, so the stream stays aligned. The
// header and payload go into one buffer and out through a single sendAll.
bool sendFrame(int fd, std::span<const std::uint8_t> payload) {
  if (payload.size() > kMaxFrameBytes) {
    return false;
  }
  Bytes frame;
  frame.reserve(4 + payload.size());
  putLittleEndian(frame, static_cast<std::uint32_t>(payload.size()));
  frame.insert(frame.end(), payload.begin(), payload.end());
  return sendAll(fd, frame.data(), frame.size());
}

std::optional<Bytes> receiveFrame(int fd) {
  std::array<std::uint8_t, 4> header{};
  if (!receiveAll(fd, header.data(), header.size())) {
    return std::nullopt;
  }
  // For example, a header of 05 00 00 00 leads to reading exactly five payload bytes, and a length
  // of 0 gives an empty payload.
  const auto size = fromLittleEndian<std::uint32_t>(header);
  // An oversized length is rejected before allocating, but its payload stays unread on the socket.
  // The caller must therefore drop the connection, as SocketMachine::request does.
  if (size > kMaxFrameBytes) {
    return std::nullopt;
  }
  Bytes payload(size);
  if (!receiveAll(fd, payload.data(), payload.size())) {
    return std::nullopt;
  }
  return payload;
}

}  // namespace standin::wire
