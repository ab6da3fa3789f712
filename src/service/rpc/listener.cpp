/*
 * Opens a TCP listener by calling the entry point looked up in the "rpc" module, turning a missing
 * symbol or a null result into an error.
 */
#include "service/rpc/listener.h"

#include "service/modules/modules.h"

namespace rowferry::service::rpc {

Result<std::unique_ptr<Listener>> Listen(const std::string& address) {
    auto entry = modules::Symbol("rpc", kListenEntry);
    if (!entry) return entry.error();
    std::unique_ptr<Listener> listener(reinterpret_cast<ListenEntry>(*entry)(address.c_str()));
    if (!listener) return Error{"listen tcp " + address + ": bind: cannot listen"};
    return listener;
}

}  // namespace rowferry::service::rpc
