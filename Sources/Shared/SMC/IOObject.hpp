// Owns one IOKit object handle (a service or registry entry from a lookup) and releases it exactly once.
#pragma once

#include <IOKit/IOKitLib.h>

#include <utility>

namespace nimbrel {

class IOObject {
 public:
  IOObject() = default;
  explicit IOObject(io_object_t handle) : handle_(handle) {}
  ~IOObject() { reset(); }
  IOObject(const IOObject&) = delete;
  IOObject& operator=(const IOObject&) = delete;
  IOObject(IOObject&& other) noexcept : handle_(std::exchange(other.handle_, 0)) {}
  IOObject& operator=(IOObject&& other) noexcept {
    if (this != &other) {
      reset();
      handle_ = std::exchange(other.handle_, 0);
    }
    return *this;
  }

  io_object_t get() const { return handle_; }
  explicit operator bool() const { return handle_ != 0; }

  void reset() {
    if (handle_ != 0) {
      IOObjectRelease(std::exchange(handle_, 0));
    }
  }

 private:
  io_object_t handle_ = 0;
};

}  // namespace nimbrel
