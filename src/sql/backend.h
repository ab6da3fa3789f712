#pragma once
// The SOCI backends of the dialects, loaded on first use, and the client
// time-outs put into a connection text.

#include <chrono>
#include <cstdint>
#include <string>

#include <soci/soci.h>

#include "base/result.h"

namespace rowferry::sql {

// The SOCI backend of a dialect ("mysql"; "postgres", "pgx"; "sqlserver",
// "mssql" through ODBC), its client module loaded on first use (client.h). The
// error names a dialect without one, or the module that cannot be loaded.
Result<const soci::backend_factory*> Backend(const std::string& dialect);

struct Limits {
    int64_t maxIdle = 10;
    int64_t maxOpen = 20;
    // Passed to the client in the connection text (see WithTimeouts); Ping
    // also runs under the statement watchdog.
    std::chrono::seconds connectTimeout{10};
    std::chrono::seconds statementTimeout{30};
};

// `url` with the client's own time-out keywords added, unless it sets them:
// MySQL connect_timeout, read_timeout and write_timeout; libpq connect_timeout
// and the server's statement_timeout (as keywords or URI parameters). ODBC
// texts are returned unchanged.
std::string WithTimeouts(const std::string& dialect, const std::string& url, const Limits& limits);

}  // namespace rowferry::sql
