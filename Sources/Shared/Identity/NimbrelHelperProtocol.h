// The XPC interface the daemon exports and the companion app calls: fetch the status document, apply
// a configuration document. Objective-C only; C++ code uses HelperService directly.
#pragma once

#ifdef __OBJC__
#import <Foundation/Foundation.h>

NS_ASSUME_NONNULL_BEGIN

@protocol NimbrelHelperProtocol

// Replies with the status as a JSON document, or nil when the status could not be encoded.
- (void)fetchStatusWithReply:(void (^)(NSData* _Nullable status))reply;

// Replies YES when the configuration (a JSON document) was taken and applied, NO when it was refused.
- (void)applyConfig:(NSData*)config withReply:(void (^)(BOOL applied))reply;

@end

NS_ASSUME_NONNULL_END
#endif
