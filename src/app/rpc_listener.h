#pragma once
// The RPC listener: a gRPC server without services, so every call is answered
// "unimplemented". gRPC lives in the module rowferry-rpc.so (base/modules),
// loaded only when `service.rpcEnable` is true.

#include <memory>
#include <string>

#include "base/result.h"

namespace rowferry::app {

class Listener {
  public:
    virtual ~Listener() = default;
    // Returns once Shutdown has ended serving.
    virtual void Wait() = 0;
    // Ends serving at once, cancelling calls in progress.
    virtual void Shutdown() = 0;
};

// The module's entry: listens on "host:port" and serves on gRPC's own threads;
// null when the address cannot be listened on. The module allocates the object.
using ListenEntry = Listener* (*)(const char* address);
inline constexpr const char* kListenEntry = "rowferry_rpc_listen";

// Loads the module and listens on `address`. Fails with the module loader's
// error, or "listen tcp <address>: bind: cannot listen".
Result<std::unique_ptr<Listener>> Listen(const std::string& address);

}  // namespace rowferry::app
