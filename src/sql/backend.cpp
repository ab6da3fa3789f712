/*
 * Turns driver names into dialects and dialects into SOCI backends, and adds time-outs to
 * connection texts. WithTimeouts finds the dialect through DialectNamed and appends what
 * TimeoutSettings lists for it. Backend goes through BackendName to LoadClient, which holds the
 * loaded clients; nothing is kept here between calls.
 */
#include "sql/backend.h"

#include <fmt/format.h>

#include "sql/client.h"

namespace rowferry::sql {

Result<Dialect> DialectNamed(const std::string& driver) {
    if (driver == "mysql") return Dialect::MySQL;
    if (driver == "postgres" || driver == "pgx") return Dialect::Postgres;
    if (driver == "sqlserver" || driver == "mssql") return Dialect::SQLServer;
    return Error{fmt::format("sql: unknown driver \"{}\" (forgotten import?)", driver)};
}

const char* BackendName(Dialect d) {
    if (d == Dialect::MySQL) return "mysql";
    if (d == Dialect::Postgres) return "postgresql";
    return "odbc";
}

Result<const soci::backend_factory*> Backend(Dialect d) {
    auto client = LoadClient(BackendName(d));
    if (!client) return client.error();
    return (*client)->factory;
}

std::vector<TimeoutSetting> TimeoutSettings(Dialect d, std::chrono::seconds connectTimeout,
                                            std::chrono::seconds statementTimeout) {
    const auto connect = std::to_string(connectTimeout.count());
    const auto statement = std::to_string(statementTimeout.count());
    switch (d) {
        case Dialect::MySQL:
            return {{"connect_timeout", connect, connect},
                    {"read_timeout", statement, statement},
                    {"write_timeout", statement, statement}};
        case Dialect::Postgres: {
            // The server takes milliseconds: 30 s becomes 30000. The plain value is quoted because
            // it contains a blank; in the URI form the blank is %20 and the equals sign %3D.
            const auto ms = std::to_string(statementTimeout.count() * 1000);
            return {
                {"connect_timeout", connect, connect},
                {"options", "'-c statement_timeout=" + ms + "'", "-c%20statement_timeout%3D" + ms}};
        }
        case Dialect::SQLServer:
            break;
    }
    return {};
}

std::string WithTimeouts(const std::string& driver, const std::string& url, const Limits& limits) {
    auto dialect = DialectNamed(driver);
    // An unknown driver is no error here: the text comes back as it was.
    if (!dialect) return url;
    const bool uri = *dialect == Dialect::Postgres &&
                     (url.starts_with("postgres://") || url.starts_with("postgresql://"));
    std::string out = url;
    for (const auto& s :
         TimeoutSettings(*dialect, limits.connectTimeout, limits.statementTimeout)) {
        // The search covers the whole text, so a keyword followed by an equals sign counts as set
        // wherever it stands.
        if (url.find(s.keyword + "=") != std::string::npos) continue;
        // The server's statement time-out may stand in options of the text's own.
        if (s.keyword == "options" && url.find("statement_timeout") != std::string::npos) continue;
        if (uri) {
            // Looking in out rather than url gives the question mark to the first parameter only:
            // with 10 s and 30 s, a URI without parameters gains
            // ?connect_timeout=10&options=-c%20statement_timeout%3D30000.
            out += fmt::format("{}{}={}", out.find('?') == std::string::npos ? '?' : '&', s.keyword,
                               s.uriValue);
        } else {
            out += fmt::format(" {}={}", s.keyword, s.value);
        }
    }
    return out;
}

}  // namespace rowferry::sql
