// The stand-in's CoreFoundation calls: retain and release, strings, numbers, data, booleans, arrays
// and dictionaries, on the objects of the registry in CFObject.
#include <CoreFoundation/CoreFoundation.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "CFObject.hpp"

using standin::cf::Kind;
namespace objects = standin::cf;

namespace {

// kCFAllocatorDefault is null, as on the real platform, so a CF type id of 0 never names a kind.
const CFDictionaryKeyCallBacks kKeyCallBacks{0};
// CFDictionaryCreateMutable ignores the callbacks it is given and always retains keys and values
// itself, so these constants only have to exist.
const CFDictionaryValueCallBacks kValueCallBacks{0};

const objects::Object* trueObject() {
  // The object is built on first call through the registry's own leaked instance. That gives the
  // exported kCFBooleanTrue and kCFBooleanFalse below a live object whatever order the files are
  // initialised in.
  static const objects::Object* object = objects::adoptImmortal(new objects::Boolean(true));
  return object;
}

const objects::Object* falseObject() {
  static const objects::Object* object = objects::adoptImmortal(new objects::Boolean(false));
  return object;
}

// A UTF-8 text's length in UTF-16 code units, which is what CFStringGetLength counts.
CFIndex utf16Length(const std::string& text) {
  // Every byte that is not a continuation byte (10xxxxxx) starts a character, and a four-byte lead
  // (0xF0 and up) needs a surrogate pair. For example, "é" (C3 A9) counts 1 and a four-byte emoji
  // counts 2.
  CFIndex length = 0;
  for (char character : text) {
    const auto byte = static_cast<unsigned char>(character);
    if ((byte & 0xC0U) != 0x80U) {
      length += (byte >= 0xF0U) ? 2 : 1;
    }
  }
  return length;
}

template <class Target>
bool fitsIn(double value) {
  // The range is [min, -min), with -min taken as a double. For int32 that is [-2^31, 2^31); for
  // int64 the bound 2^63 is exact, whereas the maximum itself would round up to it.
  return std::isfinite(value) && value >= static_cast<double>(std::numeric_limits<Target>::min()) &&
         value < -static_cast<double>(std::numeric_limits<Target>::min());
}

// CFNumberGetValue stores the nearest value and reports whether the conversion was exact.
template <class Target>
bool storeInteger(const objects::Number& number, void* out) {
  // The result starts at 0, and a NaN keeps it, since a NaN neither fits nor gets clamped; the
  // call then reports inexact.
  Target result = 0;
  bool exact = false;
  // An out-of-range integer clamps to the nearest end and reports inexact. For example, integral
  // 3,000,000,000 read as SInt32 stores 2147483647 and returns false.
  if (number.integral) {
    exact =
        number.integer >= std::numeric_limits<Target>::min() && number.integer <= std::numeric_limits<Target>::max();
    result = exact ? static_cast<Target>(number.integer)
                   : (number.integer < 0 ? std::numeric_limits<Target>::min() : std::numeric_limits<Target>::max());
  } else if (fitsIn<Target>(number.real)) {
    // The cast truncates toward zero, so 2.5 stores 2 and returns false, while 7.0 stores 7 and
    // returns true.
    result = static_cast<Target>(number.real);
    exact = static_cast<double>(result) == number.real;
  } else if (!std::isnan(number.real)) {
    result = number.real < 0 ? std::numeric_limits<Target>::min() : std::numeric_limits<Target>::max();
  }
  std::memcpy(out, &result, sizeof result);
  return exact;
}

// Every stored integer converts; it is exact while it fits a double's 53-bit significand.
bool storeDouble(const objects::Number& number, void* out) {
  const double value = number.real;
  std::memcpy(out, &value, sizeof value);
  constexpr std::int64_t kExactDoubleBound = std::int64_t{1} << 53;
  // For example, 2^53 + 1 stored as an integer comes out as the nearest double and returns false.
  // A real number always reports exact.
  return !number.integral || (number.integer >= -kExactDoubleBound && number.integer <= kExactDoubleBound);
}

}  // namespace

extern "C" {

const CFDictionaryKeyCallBacks kCFTypeDictionaryKeyCallBacks = kKeyCallBacks;
const CFDictionaryValueCallBacks kCFTypeDictionaryValueCallBacks = kValueCallBacks;
const CFAllocatorRef kCFAllocatorDefault = nullptr;
const CFBooleanRef kCFBooleanTrue = static_cast<CFBooleanRef>(static_cast<const void*>(trueObject()));
const CFBooleanRef kCFBooleanFalse = static_cast<CFBooleanRef>(static_cast<const void*>(falseObject()));

// Returns the same pointer with one more reference. A dead or unknown pointer returns null and is
// counted as a dead use.
CFTypeRef CFRetain(CFTypeRef cf) {
  return objects::retain(cf);
}

// A pointer that is not live is counted as an over-release and otherwise ignored.
void CFRelease(CFTypeRef cf) {
  objects::release(cf);
}

CFIndex CFGetRetainCount(CFTypeRef cf) {
  return objects::referenceCount(cf);
}

CFTypeID CFGetTypeID(CFTypeRef cf) {
  const objects::Object* found = objects::lookup(cf);
  return found == nullptr ? 0 : static_cast<CFTypeID>(found->kind);
}

Boolean CFEqual(CFTypeRef a, CFTypeRef b) {
  const objects::Object* first = objects::lookup(a);
  const objects::Object* second = objects::lookup(b);
  // Both handles must be live; a dead one makes the result false and is counted as a dead use.
  return first != nullptr && second != nullptr && objects::equal(first, second) ? 1 : 0;
}

CFTypeID CFStringGetTypeID(void) {
  return static_cast<CFTypeID>(Kind::string);
}

CFStringRef CFStringCreateWithCString(CFAllocatorRef /*alloc*/, const char* cStr, CFStringEncoding encoding) {
  // Only UTF-8 is accepted, and the new string carries one reference for the caller.
  if (cStr == nullptr || encoding != kCFStringEncodingUTF8) {
    return nullptr;
  }
  return static_cast<CFStringRef>(static_cast<const void*>(objects::makeString(cStr)));
}

CFIndex CFStringGetLength(CFStringRef s) {
  const auto* string = objects::lookupAs<objects::String>(s, Kind::string);
  return string == nullptr ? 0 : utf16Length(string->text);
}

CFIndex CFStringGetMaximumSizeForEncoding(CFIndex length, CFStringEncoding /*encoding*/) {
  // Up to three UTF-8 bytes per UTF-16 unit (a surrogate pair takes four bytes for two units).
  return length * 3;
}

Boolean CFStringGetCString(CFStringRef s, char* buffer, CFIndex bufferSize, CFStringEncoding encoding) {
  const auto* string = objects::lookupAs<objects::String>(s, Kind::string);
  // The text and its terminator must both fit, so a 5-byte text needs a bufferSize of at least 6.
  // Otherwise nothing is written.
  if (string == nullptr || buffer == nullptr || encoding != kCFStringEncodingUTF8 || bufferSize <= 0 ||
      string->text.size() >= static_cast<std::size_t>(bufferSize)) {
    return 0;
  }
  std::memcpy(buffer, string->text.c_str(), string->text.size() + 1);
  return 1;
}

const char* CFStringGetCStringPtr(CFStringRef s, CFStringEncoding encoding) {
  const auto* string = objects::lookupAs<objects::String>(s, Kind::string);
  if (string == nullptr || encoding != kCFStringEncodingUTF8) {
    return nullptr;
  }
  // The pointer belongs to the string object's own text; the caller gets no copy.
  return string->text.c_str();
}

CFStringRef __StandInConstantString(const char* cStr) {  // NOLINT(bugprone-reserved-identifier)
  // Backs CFSTR: the same text always gives the same immortal object, which needs no release.
  return static_cast<CFStringRef>(static_cast<const void*>(objects::constantString(cStr)));
}

CFTypeID CFNumberGetTypeID(void) {
  return static_cast<CFTypeID>(Kind::number);
}

CFNumberRef CFNumberCreate(CFAllocatorRef /*alloc*/, CFNumberType type, const void* valuePtr) {
  if (valuePtr == nullptr) {
    return nullptr;
  }
  const objects::Object* object = nullptr;
  // Any type other than these three leaves object null, so the call returns null.
  switch (type) {
    case kCFNumberSInt32Type: {
      std::int32_t value = 0;
      std::memcpy(&value, valuePtr, sizeof value);
      // A 32-bit value is widened and kept integral, so reading it back as SInt64 or SInt32 is
      // exact.
      object = objects::adopt(new objects::Number(static_cast<std::int64_t>(value)));
      break;
    }
    case kCFNumberSInt64Type: {
      std::int64_t value = 0;
      std::memcpy(&value, valuePtr, sizeof value);
      object = objects::adopt(new objects::Number(value));
      break;
    }
    case kCFNumberDoubleType: {
      double value = 0;
      std::memcpy(&value, valuePtr, sizeof value);
      object = objects::adopt(new objects::Number(value));
      break;
    }
  }
  return static_cast<CFNumberRef>(static_cast<const void*>(object));
}

Boolean CFNumberGetValue(CFNumberRef number, CFNumberType type, void* valuePtr) {
  const auto* found = objects::lookupAs<objects::Number>(number, Kind::number);
  if (found == nullptr || valuePtr == nullptr) {
    return 0;
  }
  if (type == kCFNumberSInt32Type) {
    return storeInteger<std::int32_t>(*found, valuePtr) ? 1 : 0;
  }
  if (type == kCFNumberSInt64Type) {
    return storeInteger<std::int64_t>(*found, valuePtr) ? 1 : 0;
  }
  if (type == kCFNumberDoubleType) {
    return storeDouble(*found, valuePtr) ? 1 : 0;
  }
  // Any other requested type writes nothing and fails.
  return 0;
}

CFTypeID CFDataGetTypeID(void) {
  return static_cast<CFTypeID>(Kind::data);
}

CFDataRef CFDataCreate(CFAllocatorRef /*alloc*/, const std::uint8_t* bytes, CFIndex length) {
  if (length < 0 || (bytes == nullptr && length > 0)) {
    return nullptr;
  }
  // The bytes are copied, so the caller's buffer may go away afterwards. A null pointer with
  // length 0 gives empty data.
  standin::Bytes copy(bytes, bytes + length);
  return static_cast<CFDataRef>(static_cast<const void*>(objects::adopt(new objects::Data(std::move(copy)))));
}

CFIndex CFDataGetLength(CFDataRef data) {
  const auto* found = objects::lookupAs<objects::Data>(data, Kind::data);
  return found == nullptr ? 0 : static_cast<CFIndex>(found->bytes.size());
}

const std::uint8_t* CFDataGetBytePtr(CFDataRef data) {
  const auto* found = objects::lookupAs<objects::Data>(data, Kind::data);
  return found == nullptr ? nullptr : found->bytes.data();
}

CFTypeID CFBooleanGetTypeID(void) {
  return static_cast<CFTypeID>(Kind::boolean);
}

CFTypeID CFArrayGetTypeID(void) {
  return static_cast<CFTypeID>(Kind::array);
}

CFIndex CFArrayGetCount(CFArrayRef array) {
  const auto* found = objects::lookupAs<objects::Array>(array, Kind::array);
  return found == nullptr ? 0 : static_cast<CFIndex>(found->items.size());
}

const void* CFArrayGetValueAtIndex(CFArrayRef array, CFIndex index) {
  const auto* found = objects::lookupAs<objects::Array>(array, Kind::array);
  if (found == nullptr || index < 0 || static_cast<std::size_t>(index) >= found->items.size()) {
    return nullptr;
  }
  // This is a Get call, so the item is returned without a new reference.
  return found->items[static_cast<std::size_t>(index)];
}

CFTypeID CFDictionaryGetTypeID(void) {
  return static_cast<CFTypeID>(Kind::dictionary);
}

CFMutableDictionaryRef CFDictionaryCreateMutable(CFAllocatorRef /*alloc*/, CFIndex /*capacity*/,
                                                 const CFDictionaryKeyCallBacks* /*keyCallBacks*/,
                                                 const CFDictionaryValueCallBacks* /*valueCallBacks*/) {
  // Capacity and callbacks are ignored; the dictionary starts empty, with one reference for the
  // caller.
  const objects::Object* object = objects::adopt(new objects::Dictionary());
  return static_cast<CFMutableDictionaryRef>(const_cast<void*>(static_cast<const void*>(object)));  // NOLINT
}

void CFDictionarySetValue(CFMutableDictionaryRef dict, const void* key, const void* value) {
  auto* found = objects::mutableLookupAs<objects::Dictionary>(dict, Kind::dictionary);
  const objects::Object* keyObject = objects::lookup(key);
  const objects::Object* valueObject = objects::lookup(value);
  if (found == nullptr || keyObject == nullptr || valueObject == nullptr) {
    return;
  }
  // The new value is retained before the old one is released. So setting a key to the value it
  // already holds cannot free that value in between.
  objects::retain(valueObject);
  for (auto& entry : found->entries) {
    // Keys match by value, so a different string object with the same text replaces the entry's
    // value and keeps the original key object.
    if (objects::equal(entry.first, keyObject)) {
      const objects::Object* old = entry.second;
      entry.second = valueObject;
      objects::release(old);
      return;
    }
  }
  // Only a new entry retains its key. When the dictionary dies, each key and value is released
  // once through children().
  objects::retain(keyObject);
  found->entries.emplace_back(keyObject, valueObject);
}

const void* CFDictionaryGetValue(CFDictionaryRef dict, const void* key) {
  const auto* found = objects::lookupAs<objects::Dictionary>(dict, Kind::dictionary);
  const objects::Object* keyObject = objects::lookup(key);
  if (found == nullptr || keyObject == nullptr) {
    return nullptr;
  }
  for (const auto& [entryKey, entryValue] : found->entries) {
    // A linear scan with the same value equality as CFDictionarySetValue; the value comes back
    // without a new reference.
    if (objects::equal(entryKey, keyObject)) {
      return entryValue;
    }
  }
  return nullptr;
}

CFIndex CFDictionaryGetCount(CFDictionaryRef dict) {
  const auto* found = objects::lookupAs<objects::Dictionary>(dict, Kind::dictionary);
  return found == nullptr ? 0 : static_cast<CFIndex>(found->entries.size());
}

}  // extern "C"
