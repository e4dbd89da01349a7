// The control interface on Apple: the exported object that forwards both XPC requests to the portable
// HelperService, the listener's delegate that exports it on every connection, and the publication
// stage. Built with ARC.
#import <Foundation/Foundation.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "Helper/HelperService.hpp"
#include "Helper/Publication.hpp"
#include "Shared/Identity/Identity.hpp"
#include "Shared/Identity/NimbrelHelperProtocol.h"
#include "nimbrel/BuildSettings.hpp"

NS_ASSUME_NONNULL_BEGIN

// The object every connection exports: it only converts between NSData and bytes and hands over.
@interface ExportedHelperService : NSObject <NimbrelHelperProtocol>
- (instancetype)initWithService:(std::shared_ptr<nimbrel::HelperService>)service NS_DESIGNATED_INITIALIZER;
- (instancetype)init NS_UNAVAILABLE;
@end

@implementation ExportedHelperService {
  std::shared_ptr<nimbrel::HelperService> _service;
}

- (instancetype)initWithService:(std::shared_ptr<nimbrel::HelperService>)service {
  self = [super init];
  if (self) {
    _service = std::move(service);
  }
  return self;
}

- (void)fetchStatusWithReply:(void (^)(NSData* _Nullable status))reply {
  // The block is copied so that the work item on the main queue owns it until it has replied.
  void (^answer)(NSData* _Nullable) = [reply copy];
  _service->fetchStatus([answer](std::optional<std::string> document) {
    answer(document ? [NSData dataWithBytes:document->data() length:document->size()] : nil);
  });
}

- (void)applyConfig:(NSData*)config withReply:(void (^)(BOOL applied))reply {
  void (^answer)(BOOL) = [reply copy];
  // An empty NSData may have no bytes pointer at all.
  const std::string_view data =
      config.length == 0 ? std::string_view{} : std::string_view(static_cast<const char*>(config.bytes), config.length);
  _service->applyConfig(data, [answer](bool applied) { answer(applied ? YES : NO); });
}

@end

// Accepts every connection that passed the listener's code-signing requirement and exports the one
// service on it. The daemon keeps no reference to the connection and never calls the client.
@interface ListenerDelegate : NSObject <NSXPCListenerDelegate>
- (instancetype)initWithService:(ExportedHelperService*)service NS_DESIGNATED_INITIALIZER;
- (instancetype)init NS_UNAVAILABLE;
@end

@implementation ListenerDelegate {
  ExportedHelperService* _service;
}

- (instancetype)initWithService:(ExportedHelperService*)service {
  self = [super init];
  if (self) {
    _service = service;
  }
  return self;
}

- (BOOL)listener:(NSXPCListener*)listener shouldAcceptNewConnection:(NSXPCConnection*)connection {
  connection.exportedInterface = [NSXPCInterface interfaceWithProtocol:@protocol(NimbrelHelperProtocol)];
  connection.exportedObject = _service;
  [connection resume];
  return YES;
}

@end

NS_ASSUME_NONNULL_END

namespace nimbrel {

namespace {

// The process-wide listener and its delegate. The listener holds its delegate only weakly, so this
// keeps it; the holder is never freed, so nothing is released while exit() runs.
struct PublishedInterface {
  NSXPCListener* listener;
  ListenerDelegate* listenerDelegate;
};
PublishedInterface* published = nullptr;

}  // namespace

void publishControlInterface(FanController& controller) {
  published = new PublishedInterface{};
  published->listener = [[NSXPCListener alloc] initWithMachServiceName:@(build::kMachServiceName)];
  [published->listener setConnectionCodeSigningRequirement:@(Identity::appRequirement().c_str())];
  auto service = std::make_shared<HelperService>(controller);
  published->listenerDelegate =
      [[ListenerDelegate alloc] initWithService:[[ExportedHelperService alloc] initWithService:std::move(service)]];
  published->listener.delegate = published->listenerDelegate;
  [published->listener resume];
}

}  // namespace nimbrel
