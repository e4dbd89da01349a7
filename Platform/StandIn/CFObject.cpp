// The registry of the stand-in's CoreFoundation objects: reference counts, the immortal constants,
// and the counters tests read through standin/Inspect.hpp.
#include "CFObject.hpp"

#include <cmath>
#include <deque>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "standin/Inspect.hpp"

namespace standin::cf {

namespace {

// Dead objects stay allocated this long (in deaths) so that a stale pointer is recognised as dead
// rather than mistaken for a newer object at the same address.
constexpr std::size_t kQuarantineObjects = 4096;

// Tracks every handed-out object under one mutex. live_ holds the counted objects, immortal_ holds
// constants that never die, and dead objects wait in quarantine_ so their addresses are not
// reused.
class Registry {
 public:
  // The object arrives with one reference from its constructor. Stamping the current generation
  // lets liveCount skip objects adopted before the last reset.
  const Object* adopt(Object* object, bool immortal) {
    std::lock_guard lock(mutex_);
    object->immortal = immortal;
    object->generation = generation_;
    (immortal ? immortal_ : live_).insert(object);
    return object;
  }

  // A dead or unknown pointer is counted as a dead use and yields null. An immortal object keeps
  // its count unchanged.
  const Object* retain(const void* pointer) {
    std::lock_guard lock(mutex_);
    Object* object = find(pointer);
    if (object == nullptr) {
      ++deadUses_;
      return nullptr;
    }
    if (!object->immortal) {
      ++object->references;
    }
    return object;
  }

  // Children are collected under the lock but released after it is dropped, because each nested
  // release takes the same non-recursive mutex. A dying dictionary drops one reference from each
  // of its keys and values this way.
  void release(const void* pointer) {
    std::vector<const Object*> orphans;
    {
      std::lock_guard lock(mutex_);
      Object* object = find(pointer);
      // A pointer that is already dead or was never handed out counts as an over-release, not as a
      // dead use.
      if (object == nullptr) {
        ++overReleases_;
        return;
      }
      if (object->immortal || --object->references > 0) {
        return;
      }
      live_.erase(object);
      orphans = object->children();
      bury(object);
    }
    for (const Object* child : orphans) {
      release(child);
    }
  }

  CFIndex referenceCount(const void* pointer) {
    std::lock_guard lock(mutex_);
    Object* object = find(pointer);
    if (object == nullptr) {
      ++deadUses_;
      return 0;
    }
    // An immortal object reports the largest 32-bit signed count instead of its stored one.
    return object->immortal ? kImmortalReferences : object->references;
  }

  const Object* lookup(const void* pointer) {
    std::lock_guard lock(mutex_);
    Object* object = find(pointer);
    if (object == nullptr) {
      ++deadUses_;
    }
    return object;
  }

  // Each distinct text gets one immortal String, so two CFSTR uses of the same text return the
  // same pointer.
  const String* constantString(const std::string& text) {
    std::lock_guard lock(mutex_);
    auto found = constants_.find(text);
    if (found != constants_.end()) {
      return found->second;
    }
    auto* string = new String(text);
    string->immortal = true;
    immortal_.insert(string);
    constants_.emplace(text, string);
    return string;
  }

  std::size_t liveCount() {
    std::lock_guard lock(mutex_);
    std::size_t count = 0;
    for (const Object* object : live_) {
      // Only objects adopted in the current generation count, so leftovers from before resetCounts
      // do not show. Immortal objects are never in live_.
      count += object->generation == generation_ ? 1U : 0U;
    }
    return count;
  }

  std::size_t overReleases() {
    std::lock_guard lock(mutex_);
    return overReleases_;
  }

  std::size_t deadUses() {
    std::lock_guard lock(mutex_);
    return deadUses_;
  }

  // The objects themselves are left untouched; only the counting window and the error counters
  // restart.
  void reset() {
    std::lock_guard lock(mutex_);
    ++generation_;
    overReleases_ = 0;
    deadUses_ = 0;
  }

 private:
  static constexpr CFIndex kImmortalReferences = 0x7fffffff;

  Object* find(const void* pointer) {
    // The cast only supplies a key for the set lookups. The pointer is dereferenced only once it
    // is found in one of the sets.
    auto* object = static_cast<Object*>(const_cast<void*>(pointer));  // NOLINT: handles are our own objects
    if (live_.contains(object) || immortal_.contains(object)) {
      return object;
    }
    return nullptr;
  }

  // A dead object stays allocated until more than kQuarantineObjects others have died after it, so
  // for that long no new object can take its address. find already misses it, because it has left
  // live_.
  void bury(Object* object) {
    quarantine_.push_back(object);
    if (quarantine_.size() > kQuarantineObjects) {
      delete quarantine_.front();
      quarantine_.pop_front();
    }
  }

  std::mutex mutex_;
  std::unordered_set<Object*> live_;
  std::unordered_set<Object*> immortal_;
  std::unordered_map<std::string, String*> constants_;
  std::deque<Object*> quarantine_;
  std::uint64_t generation_ = 1;
  std::size_t overReleases_ = 0;
  std::size_t deadUses_ = 0;
};

// Leaked on purpose: the daemon calls exit() while other threads may still make CF calls.
Registry& registry() {
  static auto* instance = new Registry();
  return *instance;
}

}  // namespace

std::vector<const Object*> Dictionary::children() const {
  std::vector<const Object*> held;
  held.reserve(entries.size() * 2);
  for (const auto& [key, value] : entries) {
    held.push_back(key);
    held.push_back(value);
  }
  return held;
}

std::vector<const Object*> HIDEventSystemClient::children() const {
  if (matching == nullptr) {
    return {};
  }
  return {matching};
}

std::vector<const Object*> PowerSnapshotObject::children() const {
  if (providingType == nullptr) {
    return {};
  }
  return {providingType};
}

const Object* adopt(Object* object) {
  return registry().adopt(object, false);
}
const Object* adoptImmortal(Object* object) {
  return registry().adopt(object, true);
}
const Object* retain(const void* pointer) {
  return registry().retain(pointer);
}
void release(const void* pointer) {
  registry().release(pointer);
}
CFIndex referenceCount(const void* pointer) {
  return registry().referenceCount(pointer);
}
const Object* lookup(const void* pointer) {
  return registry().lookup(pointer);
}
const String* constantString(const std::string& text) {
  return registry().constantString(text);
}
void resetCounts() {
  registry().reset();
}

// Identity is checked first. After that, only strings, data, numbers and booleans compare by
// value; other kinds, such as two arrays with the same items, are unequal unless they are the same
// object.
bool equal(const Object* a, const Object* b) {
  if (a == b) {
    return true;
  }
  if (a == nullptr || b == nullptr || a->kind != b->kind) {
    return false;
  }
  switch (a->kind) {
    case Kind::string:
      return static_cast<const String*>(a)->text == static_cast<const String*>(b)->text;
    case Kind::data:
      return static_cast<const Data*>(a)->bytes == static_cast<const Data*>(b)->bytes;
    case Kind::number: {
      const auto* x = static_cast<const Number*>(a);
      const auto* y = static_cast<const Number*>(b);
      // An integral number and a real one compare through the integral one's converted value, so 3
      // and 3.0 are equal.
      if (x->integral && y->integral) {
        return x->integer == y->integer;
      }
      return x->real == y->real;
    }
    case Kind::boolean:
      return static_cast<const Boolean*>(a)->value == static_cast<const Boolean*>(b)->value;
    default:
      return false;
  }
}

const Object* makeString(std::string text) {
  return adopt(new String(std::move(text)));
}

namespace {

// Registry numbers such as HIDIdleTime are integers; keep them integral when the value allows it.
const Object* makeNumber(double value) {
  constexpr double kInt64Bound = 9223372036854775808.0;
  // The upper test is strict because 2^63 itself does not fit in an int64. So 42.0 becomes
  // integral 42, while 42.5, NaN and 1e19 stay real.
  if (std::isfinite(value) && std::trunc(value) == value && value >= -kInt64Bound && value < kInt64Bound) {
    return adopt(new Number(static_cast<std::int64_t>(value)));
  }
  return adopt(new Number(value));
}

}  // namespace

const Object* makeProperty(const PropertyValue& value) {
  if (const auto* number = std::get_if<standin::Number>(&value)) {
    return makeNumber(number->value);
  }
  if (const auto* text = std::get_if<std::string>(&value)) {
    return makeString(*text);
  }
  return adopt(new Data(std::get<Bytes>(value)));
}

}  // namespace standin::cf

namespace standin {

std::size_t liveObjectCount() {
  return cf::registry().liveCount();
}
std::size_t overReleaseCount() {
  return cf::registry().overReleases();
}
std::size_t deadUseCount() {
  return cf::registry().deadUses();
}

}  // namespace standin
