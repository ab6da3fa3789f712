/*
 * Keeps one table of database clients by backend name, shared by the whole process. LoadClient
 * fills it on demand from modules and Provide fills it directly; UnreachableByClient walks it. All
 * three hold the same mutex while they work, so a client's entry or unreachable function must not
 * call back into them.
 */
#include "sql/client.h"

#include <map>
#include <mutex>

#include "base/modules/modules.h"

namespace rowferry::sql {
namespace {

struct Clients {
    std::mutex mu;  // guards byBackend
    std::map<std::string, const Client*, std::less<>> byBackend;
};

Clients& Loaded() {
    // Built on first use, so that Provide also works during another file's static initialisation.
    static Clients clients;
    return clients;
}

}  // namespace

Result<const Client*> LoadClient(const std::string& backend) {
    Clients& clients = Loaded();
    std::lock_guard lock(clients.mu);
    if (auto it = clients.byBackend.find(backend); it != clients.byBackend.end()) {
        return it->second;
    }
    const std::string entry = "rowferry_sql_client_" + backend;
    auto symbol = base::modules::Symbol(backend, entry.c_str());
    // A failure is not stored, so the next call asks for the symbol again.
    if (!symbol) return symbol.error();
    const Client* client = reinterpret_cast<ClientEntry>(*symbol)();
    clients.byBackend.emplace(backend, client);
    return client;
}

bool UnreachableByClient(const soci::soci_error& e) {
    Clients& clients = Loaded();
    std::lock_guard lock(clients.mu);
    for (const auto& [backend, client] : clients.byBackend) {
        if (client->unreachable(e)) return true;
    }
    return false;
}

void Provide(const std::string& backend, const Client* client) {
    Clients& clients = Loaded();
    std::lock_guard lock(clients.mu);
    clients.byBackend.insert_or_assign(backend, client);
}

}  // namespace rowferry::sql
