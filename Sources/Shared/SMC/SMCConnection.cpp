// The IOKit side of the SMC: opening the AppleSMC user client, the struct-method exchange, closing.
// Everything else about the SMC runs on top of the exchange and never touches IOKit.
#include <IOKit/IOKitLib.h>

#include <utility>

#include "Shared/SMC/IOObject.hpp"
#include "Shared/SMC/SMC.hpp"

namespace nimbrel {

namespace {

constexpr std::uint32_t kUserClientType = 0;
constexpr std::uint32_t kStructMethodSelector = 2;

SMC::ExchangeResult exchangeWith(io_connect_t connection, const SMC::Block& request) {
  SMC::ExchangeResult result;
  // The size that comes back is not looked at: the user client fills the whole block or fails.
  std::size_t outputSize = SMC::kBlockSize;
  result.kernelStatus = IOConnectCallStructMethod(connection, kStructMethodSelector, request.data(), SMC::kBlockSize,
                                                  result.reply.data(), &outputSize);
  return result;
}

}  // namespace

std::unique_ptr<SMC> SMC::open() {
  return open(Sleep{});
}

std::unique_ptr<SMC> SMC::open(Sleep sleep) {
  // The lookup consumes the matching dictionary, so it is never released here.
  IOObject service(IOServiceGetMatchingService(kIOMainPortDefault, IOServiceMatching("AppleSMC")));
  if (!service) {
    return nullptr;
  }
  io_connect_t connection = 0;
  const kern_return_t status = IOServiceOpen(service.get(), mach_task_self(), kUserClientType, &connection);
  service.reset();
  if (status != KERN_SUCCESS) {
    if (connection != 0) {
      IOServiceClose(connection);
    }
    return nullptr;
  }
  auto exchange = [connection](const Block& request) { return exchangeWith(connection, request); };
  return std::unique_ptr<SMC>(new SMC(std::move(exchange), std::move(sleep), connection));
}

SMC::~SMC() {
  if (connection_ != 0) {
    IOServiceClose(connection_);
  }
}

}  // namespace nimbrel
