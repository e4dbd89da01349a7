// Stand-in of the public HID event-system client calls the daemon makes, for builds that are not on Apple.
#pragma once

#include <CoreFoundation/CoreFoundation.h>

extern "C" {

typedef struct __IOHIDEventSystemClient* IOHIDEventSystemClientRef;

// The services the client's matching selects; the caller owns one reference to the array.
CFArrayRef IOHIDEventSystemClientCopyServices(IOHIDEventSystemClientRef client);

}  // extern "C"
