#pragma once
// The dialects by their driver names, their SOCI backends loaded on first use,
// and the client time-outs put into a connection text.

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <soci/soci.h>

#include "base/result.h"
#include "sql/dialect.h"

namespace rowferry::sql {

// The dialect of a driver name: "mysql"; "postgres", "pgx"; "sqlserver",
// "mssql". The error names any other.
Result<Dialect> DialectNamed(const std::string& driver);

// The SOCI backend's name of a dialect: "mysql", "postgresql", and "odbc" for
// SQL Server.
const char* BackendName(Dialect d);

// The SOCI backend of a dialect, its client module loaded on first use
// (client.h). The error names the module that cannot be loaded.
Result<const soci::backend_factory*> Backend(Dialect d);

struct Limits {
    int64_t maxIdle = 10;
    int64_t maxOpen = 20;
    // Passed to the client in the connection text (see WithTimeouts); Ping
    // also runs under the statement watchdog.
    std::chrono::seconds connectTimeout{10};
    std::chrono::seconds statementTimeout{30};
};

// One time-out setting of a client's connection text: its keyword, its value,
// and the value as a URI parameter.
struct TimeoutSetting {
    std::string keyword;
    std::string value;
    std::string uriValue;
};

// The client's own time-out settings: MySQL connect_timeout, read_timeout and
// write_timeout; libpq connect_timeout and the server's statement_timeout (in
// "options"); none for ODBC.
std::vector<TimeoutSetting> TimeoutSettings(Dialect d, std::chrono::seconds connectTimeout,
                                            std::chrono::seconds statementTimeout);

// `url` with the client's time-out settings added, unless it sets them (as
// keywords or, for libpq, as URI parameters). ODBC texts are returned unchanged.
std::string WithTimeouts(const std::string& driver, const std::string& url, const Limits& limits);

}  // namespace rowferry::sql
