// The wire format between the stand-in's socket client and the simulator program: length-prefixed
// frames over a local stream socket, one request and one response each, and the encoding of the
// Machine calls' arguments and results. The simulator's server side includes it too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "standin/Machine.hpp"

namespace standin::wire {

// Where nimbrel-sim serves its machine unless a test picks another place.
inline constexpr const char* kMachineSocketPath = "/run/nimbrel-sim/machine.sock";
// A frame is a 4-byte little-endian length, then that many bytes; larger frames end the connection.
inline constexpr std::uint32_t kMaxFrameBytes = 1U << 20;

// The first byte of every request. Machine calls, then the simulator's own control request.
enum class Op : std::uint8_t {
  hasService = 1,
  openUserClient = 2,
  callStructMethod = 3,
  closeUserClient = 4,
  hidServices = 5,
  powerSnapshot = 6,
  registryProperty = 7,
  control = 64,
};

class Writer {
 public:
  void u8(std::uint8_t value);
  void u32(std::uint32_t value);
  void i32(std::int32_t value);
  void i64(std::int64_t value);
  void f64(double value);
  void text(std::string_view value);
  void blob(std::span<const std::uint8_t> value);
  void property(const PropertyValue& value);
  void optionalProperty(const std::optional<PropertyValue>& value);
  void services(const std::optional<std::vector<HIDService>>& value);
  void snapshot(const std::optional<PowerSnapshot>& value);
  const Bytes& bytes() const { return bytes_; }

 private:
  Bytes bytes_;
};

// Reads fields in order; the first short or malformed field makes every later read fail too.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  std::optional<std::uint8_t> u8();
  std::optional<std::uint32_t> u32();
  std::optional<std::int32_t> i32();
  std::optional<std::int64_t> i64();
  std::optional<double> f64();
  std::optional<std::string> text();
  std::optional<Bytes> blob();
  std::optional<PropertyValue> property();
  // An optional property: none inside an outer value means "none"; an outer none means a bad field.
  std::optional<std::optional<PropertyValue>> optionalProperty();
  std::optional<std::optional<std::vector<HIDService>>> services();
  std::optional<std::optional<PowerSnapshot>> snapshot();
  bool atEnd() const { return ok_ && position_ == bytes_.size(); }

 private:
  std::optional<std::span<const std::uint8_t>> take(std::size_t count);
  std::span<const std::uint8_t> bytes_;
  std::size_t position_ = 0;
  bool ok_ = true;
};

// Whole frames over a connected stream socket. Both give up on the first error, a closed peer or a
// frame over kMaxFrameBytes; neither raises SIGPIPE.
bool sendFrame(int fd, std::span<const std::uint8_t> payload);
std::optional<Bytes> receiveFrame(int fd);

}  // namespace standin::wire
