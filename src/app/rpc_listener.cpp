/*
 * Looks up the entry point in the RPC module, calls it with the address and takes ownership of the
 * listener it returns.
 */
#include "app/rpc_listener.h"

#include "base/modules/modules.h"

namespace rowferry::app {

Result<std::unique_ptr<Listener>> Listen(const std::string& address) {
    auto entry = base::modules::Symbol("rpc", kListenEntry);
    if (!entry) return entry.error();
    std::unique_ptr<Listener> listener(reinterpret_cast<ListenEntry>(*entry)(address.c_str()));
    if (!listener) return Error{"listen tcp " + address + ": bind: cannot listen"};
    return listener;
}

}  // namespace rowferry::app
