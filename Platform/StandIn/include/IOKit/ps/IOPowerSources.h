// Stand-in of the power-source calls the daemon makes, for builds that are not on Apple.
#pragma once

#include <CoreFoundation/CoreFoundation.h>

extern "C" {

// A snapshot of the power sources; the caller owns one reference and releases it.
CFTypeRef IOPSCopyPowerSourcesInfo(void);
// The providing source's type, owned by the snapshot (a Get call: not released by the caller).
CFStringRef IOPSGetProvidingPowerSourceType(CFTypeRef snapshot);

}  // extern "C"
