// The stand-in's IOKit calls: service matching and lookup, the user client and its struct method,
// handle release, and registry properties, served by the current machine.
#include <IOKit/IOKitLib.h>
#include <mach/mach.h>

#include "CFObject.hpp"
#include "CurrentMachine.hpp"
#include "HandleTable.hpp"

namespace cf = standin::cf;

namespace {

// The dictionary key whose string value names the class to look up.
constexpr const char* kProviderClassKey = "IOProviderClass";

// Gives a cf object the untyped pointer form that the CFDictionary calls take.
const void* asHandle(const cf::Object* object) {
  return object;
}

// Returns the text of the first string-valued entry under the provider-class key. Gives nullopt
// when `matching` is not a dictionary or has no such entry.
std::optional<std::string> matchedClass(CFDictionaryRef matching) {
  const auto* dictionary = cf::lookupAs<cf::Dictionary>(matching, cf::Kind::dictionary);
  if (dictionary == nullptr) {
    return std::nullopt;
  }
  const cf::Object* key = cf::constantString(kProviderClassKey);
  for (const auto& [entryKey, entryValue] : dictionary->entries) {
    if (cf::equal(entryKey, key) && entryValue->kind == cf::Kind::string) {
      return static_cast<const cf::String*>(entryValue)->text;
    }
  }
  return std::nullopt;
}

// Rejects unknown and released numbers as well as a handle of the other kind.
std::optional<standin::Handle> heldHandle(std::uint32_t number, standin::HandleKind kind) {
  std::optional<standin::Handle> handle = standin::findHandle(number);
  if (!handle || handle->kind != kind) {
    return std::nullopt;
  }
  return handle;
}

}  // namespace

extern "C" {

mach_port_t mach_task_self_ = 0x203;  // NOLINT: the platform's name
// The main port passed to the calls below is ignored, so its value does not matter here.
const mach_port_t kIOMainPortDefault = 0;

// Builds a one-entry dictionary. The name string is released after insertion because the
// dictionary's value callbacks retain it.
CFMutableDictionaryRef IOServiceMatching(const char* name) {
  if (name == nullptr) {
    return nullptr;
  }
  CFMutableDictionaryRef matching = CFDictionaryCreateMutable(kCFAllocatorDefault, 1, &kCFTypeDictionaryKeyCallBacks,
                                                              &kCFTypeDictionaryValueCallBacks);
  const cf::Object* className = cf::makeString(name);
  CFDictionarySetValue(matching, asHandle(cf::constantString(kProviderClassKey)), asHandle(className));
  cf::release(className);
  return matching;
}

// Consumes one reference to `matching`, as IOKit does, whatever the outcome.
io_service_t IOServiceGetMatchingService(mach_port_t /*mainPort*/, CFDictionaryRef matching) {
  // A null dictionary returns 0 without any release.
  if (matching == nullptr) {
    return 0;
  }
  std::optional<std::string> className = matchedClass(matching);
  // The release comes before the existence check, so every non-null call consumes its reference
  // whether or not a service is found.
  cf::release(matching);
  if (!className || !standin::currentMachine()->hasService(*className)) {
    return 0;
  }
  // Each successful lookup adds a new handle, even for a class already looked up. Each one must be
  // released on its own.
  return standin::addHandle({standin::HandleKind::service, *className});
}

kern_return_t IOServiceOpen(io_service_t service, task_port_t /*owningTask*/, std::uint32_t type,
                            io_connect_t* connect) {
  std::optional<standin::Handle> handle = heldHandle(service, standin::HandleKind::service);
  if (!handle || connect == nullptr) {
    return kIOReturnBadArgument;
  }
  // A connection handle is recorded only on success. On failure `*connect` is left as the caller
  // set it and the machine's status is returned.
  const int status = standin::currentMachine()->openUserClient(handle->className, type);
  if (status == kIOReturnSuccess) {
    *connect = standin::addHandle({standin::HandleKind::connection, handle->className});
  }
  return status;
}

kern_return_t IOServiceClose(io_connect_t connect) {
  // A second close, or a service number passed here, fails and counts as an over-release, and the
  // machine is not told.
  if (!standin::dropHandle(connect, standin::HandleKind::connection)) {
    return kIOReturnBadArgument;
  }
  standin::currentMachine()->closeUserClient();
  return kIOReturnSuccess;
}

kern_return_t IOObjectRelease(io_object_t object) {
  // Accepts only service handles. A connection must go through IOServiceClose, and passing one
  // here fails and counts as an over-release.
  return standin::dropHandle(object, standin::HandleKind::service) ? kIOReturnSuccess : kIOReturnBadArgument;
}

kern_return_t IOConnectCallStructMethod(mach_port_t connection, std::uint32_t selector, const void* inputStruct,
                                        std::size_t inputStructCnt, void* outputStruct, std::size_t* outputStructCnt) {
  // An unknown or closed connection reports not-open before the arguments are checked.
  if (!heldHandle(connection, standin::HandleKind::connection)) {
    return kIOReturnNotOpen;
  }
  // A null input is allowed only with a zero length; both output pointers are required.
  if ((inputStruct == nullptr && inputStructCnt > 0) || outputStruct == nullptr || outputStructCnt == nullptr) {
    return kIOReturnBadArgument;
  }
  return standin::currentMachine()->callStructMethod(selector, static_cast<const std::uint8_t*>(inputStruct),
                                                     inputStructCnt, static_cast<std::uint8_t*>(outputStruct),
                                                     outputStructCnt);
}

CFTypeRef IORegistryEntryCreateCFProperty(io_registry_entry_t entry, CFStringRef key, CFAllocatorRef /*allocator*/,
                                          IOOptionBits /*options*/) {
  // Properties are looked up by class name, so every handle of one class sees the same values. The
  // allocator and options are ignored.
  std::optional<standin::Handle> handle = heldHandle(entry, standin::HandleKind::service);
  const auto* keyText = cf::lookupAs<cf::String>(key, cf::Kind::string);
  if (!handle || keyText == nullptr) {
    return nullptr;
  }
  std::optional<standin::PropertyValue> value =
      standin::currentMachine()->registryProperty(handle->className, keyText->text);
  if (!value) {
    return nullptr;
  }
  return cf::makeProperty(*value);
}

}  // extern "C"
