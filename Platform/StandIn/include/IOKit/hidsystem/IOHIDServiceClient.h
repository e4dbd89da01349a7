// Stand-in of the public HID service-client calls the daemon makes, for builds that are not on Apple.
#pragma once

#include <CoreFoundation/CoreFoundation.h>

extern "C" {

typedef struct __IOHIDServiceClient* IOHIDServiceClientRef;

// A property of the service; the caller owns one reference to the value.
CFTypeRef IOHIDServiceClientCopyProperty(IOHIDServiceClientRef service, CFStringRef key);

}  // extern "C"
