#pragma once
// Connections to one database, opened from its settings. Every value is quoted
// for its client's syntax, so that a password holding "@", ";", "/", ":", a
// blank or quotes reaches the server unchanged.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "base/result.h"
#include "sql/dialect.h"
#include "sql/tls.h"

namespace soci {
class session;
}

namespace rowferry::sql {

struct ConnectParams {
    Dialect dialect = Dialect::MySQL;
    std::string host;
    int64_t port = 0;  // not used for SQL Server: its default port 1433 applies
    std::string user;
    std::string password;
    std::string database;
    // Connecting (login included) and each statement; the statement limit is
    // also kept by the watchdog of sql/watchdog.h.
    std::chrono::seconds connectTimeout{10};
    std::chrono::seconds statementTimeout{30};
    // The most idle connections a pool keeps.
    size_t maxIdle = 100;
    Tls tls{};
};

// The client's connection string: MySQL and libpq key=value pairs with quoted
// values and the time-outs in the client's keywords (MySQL connect, read and
// write time-outs; libpq connect_timeout and the server's statement_timeout),
// ODBC attributes in braces for SQL Server through FreeTDS, whose login and
// statements are bounded by the connect time-out ("Timeout"). libpq takes the
// TLS mode as sslmode and sslrootcert; FreeTDS as "Encryption". The MySQL
// client's TLS options are set by its module (MySqlOptions).
std::string ConnectString(const ConnectParams& p);

// Whether the dialect's client can keep the TLS settings; FreeTDS cannot
// verify a server's certificate from a connection string, so the verifying
// modes are refused for SQL Server rather than silently not verified.
base::Status CheckTls(Dialect d, const Tls& tls);

// Opens `session` with the connection text of the dialect's client, loading
// the client module first when needed (sql/client.h); the error carries the
// client's message or the module's loading failure. `tls` reaches clients
// that take it apart from the text (MySQL); without it, a text of the user's
// own (the db store's URL) is taken as it is.
base::Status OpenSession(soci::session& session, Dialect d, const std::string& connectString,
                         const Tls* tls = nullptr);
// Connects once with the settings `p` in the same way.
base::Result<std::unique_ptr<soci::session>> OpenSession(const ConnectParams& p);

}  // namespace rowferry::sql
