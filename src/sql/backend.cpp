#include "sql/backend.h"

#include <fmt/format.h>

#include "sql/client.h"

namespace rowferry::sql {

Result<const soci::backend_factory*> Backend(const std::string& dialect) {
    std::string backend;
    if (dialect == "mysql") backend = "mysql";
    if (dialect == "postgres" || dialect == "pgx") backend = "postgresql";
    if (dialect == "sqlserver" || dialect == "mssql") backend = "odbc";
    if (backend.empty()) {
        return Error{fmt::format("sql: unknown driver \"{}\" (forgotten import?)", dialect)};
    }
    auto client = LoadClient(backend);
    if (!client) return client.error();
    return (*client)->factory;
}

std::string WithTimeouts(const std::string& dialect, const std::string& url, const Limits& limits) {
    const auto connect = std::to_string(limits.connectTimeout.count());
    const auto statement = std::to_string(limits.statementTimeout.count());
    auto has = [&](const std::string& key) { return url.find(key + "=") != std::string::npos; };
    if (dialect == "mysql") {
        std::string out = url;
        for (const auto& [key, value] : {std::pair{"connect_timeout", connect},
                                         {"read_timeout", statement},
                                         {"write_timeout", statement}}) {
            if (!has(key)) out += fmt::format(" {}={}", key, value);
        }
        return out;
    }
    if (dialect != "postgres" && dialect != "pgx") return url;
    const bool uri = url.starts_with("postgres://") || url.starts_with("postgresql://");
    std::string out = url;
    auto add = [&](const std::string& key, const std::string& value, const std::string& encoded) {
        if (has(key)) return;
        if (uri) {
            out += fmt::format("{}{}={}", out.find('?') == std::string::npos ? '?' : '&', key,
                               encoded);
        } else {
            out += fmt::format(" {}={}", key, value);
        }
    };
    add("connect_timeout", connect, connect);
    const auto ms = std::to_string(limits.statementTimeout.count() * 1000);
    if (url.find("statement_timeout") == std::string::npos) {
        add("options", "'-c statement_timeout=" + ms + "'", "-c%20statement_timeout%3D" + ms);
    }
    return out;
}

}  // namespace rowferry::sql
