// Owns the one reference a CoreFoundation Create or Copy call hands out and releases it exactly once.
#pragma once

#include <CoreFoundation/CoreFoundation.h>

#include <utility>

namespace nimbrel {

template <typename Ref>
class CFObject {
 public:
  CFObject() = default;
  explicit CFObject(Ref ref) : ref_(ref) {}
  ~CFObject() { reset(); }
  CFObject(const CFObject&) = delete;
  CFObject& operator=(const CFObject&) = delete;
  CFObject(CFObject&& other) noexcept : ref_(std::exchange(other.ref_, nullptr)) {}
  CFObject& operator=(CFObject&& other) noexcept {
    if (this != &other) {
      reset();
      ref_ = std::exchange(other.ref_, nullptr);
    }
    return *this;
  }

  Ref get() const { return ref_; }
  explicit operator bool() const { return ref_ != nullptr; }

  void reset() {
    if (ref_ != nullptr) {
      CFRelease(std::exchange(ref_, nullptr));
    }
  }

 private:
  Ref ref_ = nullptr;
};

}  // namespace nimbrel
