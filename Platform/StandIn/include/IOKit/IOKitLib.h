// Stand-in of the IOKit user-client and registry calls the daemon makes, for builds that are not on
// Apple. Object handles follow IOKit's rules: a handle obtained from a lookup is released once with
// IOObjectRelease; a matching dictionary handed to a lookup is consumed by it.
#pragma once

#include <CoreFoundation/CoreFoundation.h>
#include <mach/mach.h>

#include <cstddef>
#include <cstdint>

extern "C" {

typedef int IOReturn;
typedef mach_port_t io_object_t;
typedef io_object_t io_service_t;
typedef io_object_t io_connect_t;
typedef io_object_t io_registry_entry_t;
typedef unsigned int IOOptionBits;

enum {
  kIOReturnSuccess = 0,
  kIOReturnError = (int)0xe00002bc,
  kIOReturnNotPrivileged = (int)0xe00002c1,
  kIOReturnBadArgument = (int)0xe00002c2,
  kIOReturnNotOpen = (int)0xe00002cd,
  kIOReturnNoDevice = (int)0xe00002c0,
};

extern const mach_port_t kIOMainPortDefault;

CFMutableDictionaryRef IOServiceMatching(const char* name);
io_service_t IOServiceGetMatchingService(mach_port_t mainPort, CFDictionaryRef matching);
kern_return_t IOServiceOpen(io_service_t service, task_port_t owningTask, std::uint32_t type, io_connect_t* connect);
kern_return_t IOServiceClose(io_connect_t connect);
kern_return_t IOObjectRelease(io_object_t object);
kern_return_t IOConnectCallStructMethod(mach_port_t connection, std::uint32_t selector, const void* inputStruct,
                                        std::size_t inputStructCnt, void* outputStruct, std::size_t* outputStructCnt);
CFTypeRef IORegistryEntryCreateCFProperty(io_registry_entry_t entry, CFStringRef key, CFAllocatorRef allocator,
                                          IOOptionBits options);

}  // extern "C"
