// The stand-in's CoreFoundation objects and the registry that reference-counts them. Every handle the
// C interface hands out is a pointer to one of these; the registry checks a pointer before it is ever
// dereferenced, so a release of a dead object is counted instead of crashing.
#pragma once

#include <CoreFoundation/CoreFoundation.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "standin/Machine.hpp"

namespace standin::cf {

enum class Kind : CFTypeID {
  string = 7,
  number = 22,
  data = 20,
  boolean = 21,
  array = 19,
  dictionary = 18,
  url = 29,
  bundle = 31,
  hidEventSystemClient = 64,
  hidServiceClient = 65,
  hidEvent = 66,
  powerSnapshot = 67,
};

struct Object {
  explicit Object(Kind k) : kind(k) {}
  virtual ~Object() = default;
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;

  // The objects this one holds a reference to; released when this one dies.
  virtual std::vector<const Object*> children() const { return {}; }

  const Kind kind;
  // Guarded by the registry's lock.
  CFIndex references = 1;
  std::uint64_t generation = 0;
  bool immortal = false;
};

struct String final : Object {
  explicit String(std::string t) : Object(Kind::string), text(std::move(t)) {}
  const std::string text;
};

struct Number final : Object {
  explicit Number(std::int64_t v) : Object(Kind::number), integral(true), integer(v), real(static_cast<double>(v)) {}
  explicit Number(double v) : Object(Kind::number), integral(false), real(v) {}
  const bool integral;
  const std::int64_t integer = 0;
  const double real;
};

struct Data final : Object {
  explicit Data(Bytes b) : Object(Kind::data), bytes(std::move(b)) {}
  const Bytes bytes;
};

struct Boolean final : Object {
  explicit Boolean(bool v) : Object(Kind::boolean), value(v) {}
  const bool value;
};

struct Array final : Object {
  explicit Array(std::vector<const Object*> i) : Object(Kind::array), items(std::move(i)) {}
  std::vector<const Object*> children() const override { return items; }
  const std::vector<const Object*> items;
};

struct Dictionary final : Object {
  Dictionary() : Object(Kind::dictionary) {}
  std::vector<const Object*> children() const override;
  std::vector<std::pair<const Object*, const Object*>> entries;
};

struct URL final : Object {
  explicit URL(std::string p) : Object(Kind::url), path(std::move(p)) {}
  const std::string path;
};

struct Bundle final : Object {
  Bundle() : Object(Kind::bundle) {}
};

struct HIDEventSystemClient final : Object {
  HIDEventSystemClient() : Object(Kind::hidEventSystemClient) {}
  std::vector<const Object*> children() const override;
  const Dictionary* matching = nullptr;  // one reference held
  std::int64_t usagePage = 0;
  std::int64_t usage = 0;
};

struct HIDServiceClient final : Object {
  explicit HIDServiceClient(HIDService s) : Object(Kind::hidServiceClient), service(std::move(s)) {}
  const HIDService service;
};

struct HIDEvent final : Object {
  HIDEvent(std::int64_t t, double l) : Object(Kind::hidEvent), type(t), level(l) {}
  const std::int64_t type;
  const double level;
};

struct PowerSnapshotObject final : Object {
  explicit PowerSnapshotObject(const String* t) : Object(Kind::powerSnapshot), providingType(t) {}
  std::vector<const Object*> children() const override;
  const String* const providingType;  // one reference held, or null
};

// Hands a new object to the registry: one reference, counted as live.
const Object* adopt(Object* object);
// Hands a new object to the registry that is never freed and never counted.
const Object* adoptImmortal(Object* object);

const Object* retain(const void* pointer);
void release(const void* pointer);
CFIndex referenceCount(const void* pointer);

// The object behind a pointer if it is alive (and of the kind asked for); null otherwise. A dead or
// unknown pointer is counted as a dead use, a live one of another kind is not.
const Object* lookup(const void* pointer);
template <class T>
const T* lookupAs(const void* pointer, Kind kind) {
  const Object* object = lookup(pointer);
  if (object == nullptr || object->kind != kind) {
    return nullptr;
  }
  return static_cast<const T*>(object);
}

// Mutable access for the few objects that change after creation (dictionaries, the HID client).
template <class T>
T* mutableLookupAs(const void* pointer, Kind kind) {
  return const_cast<T*>(lookupAs<T>(pointer, kind));  // NOLINT: the registry owns them mutably
}

// Starts a new count of live objects and zeroes the error counters.
void resetCounts();

// The immortal constant string of this text (CFSTR).
const String* constantString(const std::string& text);

// Value equality as CFEqual sees it.
bool equal(const Object* a, const Object* b);

// New objects from machine values.
const Object* makeString(std::string text);
const Object* makeProperty(const PropertyValue& value);

}  // namespace standin::cf
