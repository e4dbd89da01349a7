// Stand-in of the Mach types and the task port call the daemon uses, for builds that are not on Apple.
#pragma once

#include <cstdint>

extern "C" {

typedef int kern_return_t;
typedef unsigned int mach_port_t;
typedef mach_port_t task_port_t;

enum { KERN_SUCCESS = 0 };

extern mach_port_t mach_task_self_;
#define mach_task_self() mach_task_self_

}  // extern "C"
