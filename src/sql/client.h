#pragma once
// Database clients are shared modules, rowferry-<backend>.so for the SOCI
// backends "mysql" (MariaDB/MySQL), "postgresql" and "odbc" (SQL Server through
// FreeTDS), loaded when a connection of that kind is first opened, so that a
// process holds only the client libraries of the databases it uses.

#include <string>

#include "base/result.h"
#include "sql/tls.h"

namespace soci {
class backend_factory;
class session;
class soci_error;
}  // namespace soci

namespace rowferry::sql {

// What a client module gives the program.
struct Client {
    const soci::backend_factory* factory;
    // The socket of an open session of this client; -1 when it has none.
    int (*socket)(soci::session& session);
    // Whether `e`, thrown by this client, shows that the database cannot be
    // reached (beyond SOCI's connection_error category); false for errors of
    // other clients.
    bool (*unreachable)(const soci::soci_error& e);
    // For a client that takes the TLS settings apart from the connection text:
    // the settings of the connections that the calling thread opens next, until
    // it is called with null. Null for clients that read them from the text.
    void (*useTls)(const Tls* tls);
};

// The entry of the module rowferry-<backend>.so is the C function
// "rowferry_sql_client_<backend>" of this type.
using ClientEntry = const Client* (*)();

// Defines that entry for `backend` in a client module (at namespace scope of
// rowferry::base::db::sql), giving the Client of the other arguments.
#define ROWFERRY_SQL_CLIENT(backend, factory, socket, unreachable, useTls) \
    extern "C" __attribute__((visibility("default")))                      \
    const Client* rowferry_sql_client_##backend() {                        \
        static const Client client{factory, socket, unreachable, useTls};  \
        return &client;                                                    \
    }

// The client of a SOCI backend, its module loaded on first use. The error
// names the module, each place tried and the loader's reason.
Result<const Client*> LoadClient(const std::string& backend);

// Asks each client loaded so far whether `e` shows the database unreachable.
bool UnreachableByClient(const soci::soci_error& e);

// Makes `client` the one of `backend` without loading a module: for programs
// that link the clients' code themselves.
void Provide(const std::string& backend, const Client* client);

}  // namespace rowferry::sql
