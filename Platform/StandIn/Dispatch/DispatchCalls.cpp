// The libdispatch calls of the stand-in: the C entry points over the main queue and its sources.
#include <dispatch/dispatch.h>

#include <limits>
#include <type_traits>

#include "MainQueue.hpp"
#include "Source.hpp"

using standin::dispatch::MainQueue;
using standin::dispatch::Source;

// Every dispatch object starts with this header, so a dispatch_object_t can be told apart and carry
// its context whatever it is.
enum class ObjectKind { queue, source };
struct dispatch_object_s {
  ObjectKind kind;
  void* context;
};
struct dispatch_queue_s {
  dispatch_object_s header;
};
struct dispatch_source_s {
  dispatch_object_s header;
  Source* source;
};
struct dispatch_source_type_s {
  Source::Kind kind;
};

// The header must be the first member at offset 0 for the casts between object and queue or source.
static_assert(std::is_standard_layout_v<dispatch_queue_s> && std::is_standard_layout_v<dispatch_source_s>);

extern "C" {
const dispatch_source_type_s _dispatch_source_type_timer{Source::Kind::timer};
const dispatch_source_type_s _dispatch_source_type_signal{Source::Kind::signal};
}

namespace {

dispatch_source_t sourceOf(dispatch_object_t object) {
  if (object.object == nullptr || object.object->kind != ObjectKind::source) {
    return nullptr;
  }
  return reinterpret_cast<dispatch_source_t>(object.object);
}

std::uint64_t saturatingAdd(std::uint64_t base, std::int64_t delta) {
  constexpr std::uint64_t kLast = std::numeric_limits<std::uint64_t>::max() - 1;  // below "forever"
  if (delta >= 0) {
    const auto up = static_cast<std::uint64_t>(delta);
    return base > kLast - up ? kLast : base + up;
  }
  const std::uint64_t down = static_cast<std::uint64_t>(-(delta + 1)) + 1;
  // Never 0 either, which would read as DISPATCH_TIME_NOW.
  return base <= down ? 1 : base - down;
}

}  // namespace

extern "C" {

dispatch_queue_t dispatch_get_main_queue(void) {
  // Leaked, as every singleton of the stand-in.
  static dispatch_queue_s* const mainQueue = new dispatch_queue_s{{ObjectKind::queue, nullptr}};
  return mainQueue;
}

void dispatch_async_f(dispatch_queue_t queue, void* context, dispatch_function_t work) {
  if (queue == nullptr) {
    return;
  }
  MainQueue::shared().submit(context, work);
}

dispatch_time_t dispatch_time(dispatch_time_t when, std::int64_t delta) {
  if (when == DISPATCH_TIME_FOREVER) {
    return DISPATCH_TIME_FOREVER;
  }
  const std::uint64_t base = when == DISPATCH_TIME_NOW ? standin::dispatch::monotonicNowNs() : when;
  return saturatingAdd(base, delta);
}

dispatch_source_t dispatch_source_create(dispatch_source_type_t type, std::uintptr_t handle, std::uintptr_t mask,
                                         dispatch_queue_t queue) {
  if (type == nullptr || queue == nullptr || mask != 0) {
    return nullptr;
  }
  std::unique_ptr<Source> source;
  if (type->kind == Source::Kind::timer) {
    source = Source::makeTimer();
  } else if (handle <= static_cast<std::uintptr_t>(std::numeric_limits<int>::max())) {
    source = Source::makeSignal(static_cast<int>(handle));
  }
  if (!source) {
    return nullptr;
  }
  // Sources live until exit: the daemon never cancels or releases one.
  return new dispatch_source_s{{ObjectKind::source, nullptr}, source.release()};
}

void dispatch_source_set_timer(dispatch_source_t source, dispatch_time_t start, std::uint64_t interval,
                               std::uint64_t /*leeway: a timerfd fires on time or late, never early*/) {
  if (source == nullptr) {
    return;
  }
  source->source->setTimer(start == DISPATCH_TIME_NOW ? standin::dispatch::monotonicNowNs() : start, interval);
}

void dispatch_source_set_event_handler_f(dispatch_source_t source, dispatch_function_t handler) {
  if (source == nullptr) {
    return;
  }
  source->source->setHandler(handler);
}

[[noreturn]] void dispatch_main(void) {
  MainQueue::shared().serveForever();
}

}  // extern "C"

void dispatch_set_context(dispatch_object_t object, void* context) {
  if (object.object == nullptr) {
    return;
  }
  object.object->context = context;
  if (dispatch_source_t source = sourceOf(object)) {
    source->source->setContext(context);
  }
}

void dispatch_resume(dispatch_object_t object) {
  // The main queue is never suspended; only sources wait for their first resume.
  if (dispatch_source_t source = sourceOf(object)) {
    source->source->resume();
  }
}
