// Stand-in of the libdispatch calls the daemon makes, for builds that are not on Apple: a serial main
// queue served by dispatch_main, work items submitted from any thread, timer sources (missed fires
// merge into one run) and signal sources. Only the function-pointer (_f) forms exist, as the daemon
// is plain C++ and uses no blocks.
#pragma once

#include <cstdint>

extern "C" {

typedef std::uint64_t dispatch_time_t;
typedef void (*dispatch_function_t)(void*);

typedef struct dispatch_object_s* dispatch_object_base_t;
typedef struct dispatch_queue_s* dispatch_queue_t;
typedef struct dispatch_source_s* dispatch_source_t;
typedef const struct dispatch_source_type_s* dispatch_source_type_t;

}  // extern "C"

// C++ on Apple converts every dispatch object to dispatch_object_t; this does the same.
struct dispatch_object_t {
  dispatch_object_t(dispatch_queue_t queue) : object(reinterpret_cast<dispatch_object_base_t>(queue)) {}    // NOLINT
  dispatch_object_t(dispatch_source_t source) : object(reinterpret_cast<dispatch_object_base_t>(source)) {}  // NOLINT
  dispatch_object_base_t object;
};

extern "C" {

#define DISPATCH_TIME_NOW (0ull)
#define DISPATCH_TIME_FOREVER (~0ull)
#define NSEC_PER_SEC 1000000000ull
#define NSEC_PER_MSEC 1000000ull
#define USEC_PER_SEC 1000000ull

extern const struct dispatch_source_type_s _dispatch_source_type_timer;
extern const struct dispatch_source_type_s _dispatch_source_type_signal;
#define DISPATCH_SOURCE_TYPE_TIMER (&_dispatch_source_type_timer)
#define DISPATCH_SOURCE_TYPE_SIGNAL (&_dispatch_source_type_signal)

dispatch_queue_t dispatch_get_main_queue(void);
void dispatch_async_f(dispatch_queue_t queue, void* context, dispatch_function_t work);

dispatch_time_t dispatch_time(dispatch_time_t when, std::int64_t delta);

dispatch_source_t dispatch_source_create(dispatch_source_type_t type, std::uintptr_t handle, std::uintptr_t mask,
                                         dispatch_queue_t queue);
void dispatch_source_set_timer(dispatch_source_t source, dispatch_time_t start, std::uint64_t interval,
                               std::uint64_t leeway);
void dispatch_source_set_event_handler_f(dispatch_source_t source, dispatch_function_t handler);

}  // extern "C"

void dispatch_set_context(dispatch_object_t object, void* context);
void dispatch_resume(dispatch_object_t object);

extern "C" {
[[noreturn]] void dispatch_main(void);
}
