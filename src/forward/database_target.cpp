/*
 * Turns the database settings of a gateway into connection texts, cache keys and connection pools.
 * FormatOf is the table behind the texts and keys, while ClientParams builds what the SQL client
 * needs and knows fewer drivers, so a driver can have a text and still get no pool.
 * PoolCache::FindOrOpen joins the two: it looks a pool up by PoolKey, opens a missing one through
 * GetOrmDB and logs the outcome with the password masked.
 */
#include "forward/database_target.h"

#include <fmt/args.h>
#include <fmt/format.h>

#include <vector>

#include "base/config/config.h"
#include "base/logger/logger.h"
#include "base/version.h"

namespace rowferry::forward {

namespace {

// Of fixed length, so the masked text does not tell how long the password is.
constexpr const char* kMask = "******";

// The connection string of a kind: its format, the values of its placeholders
// in order, and which of them is the password.
struct Format {
    std::string kind;
    const char* text = "";
    std::vector<std::string> values;
    // Index into `values`; -1 equals no index, so Render masks nothing.
    int password = -1;
};

// The values must stand in the order of the placeholders, and the last number must move with the
// password: for postgres, host is 0, port 1, user 2 and password 3. An unknown driver gives an
// empty kind and an empty text, not an error.
Format FormatOf(const records::GatewaySettings& s) {
    const std::string port = std::to_string(s.Port);
    const std::string& d = s.DriverName;
    if (d == "mysql") {
        return {"mysql",
                "{}:{}@tcp({}:{})/{}?charset=utf8",
                {s.Username, s.Password, s.Host, port, s.DbName},
                1};
    }
    if (d == "postgres") {
        return {"postgres",
                "host={} port={} user={} password={} dbname={} sslmode=disable",
                {s.Host, port, s.Username, s.Password, s.DbName},
                3};
    }
    if (d == "sqlserver") {
        return {"mssql",
                "server={};user id={};password={};database={}",
                {s.Host, s.Username, s.Password, s.DbName},
                2};
    }
    if (d == "oracle") {
        return {"oracle",
                "oracle://{}:{}@{}:{}/{}",
                {s.Username, s.Password, s.Host, port, s.DbName},
                1};
    }
    if (d == "oci8") {
        return {"oci8", "{}/{}@{}:{}/{}", {s.Username, s.Password, s.Host, port, s.DbName}, 1};
    }
    if (d == "sqlite3") return {"sqlite3", "{}", {s.Filepath}, -1};
    return {};
}

// The number of values differs by driver, so the arguments are collected at run time. Too few of
// them for the placeholders would make vformat throw. Braces inside a value are inserted as they
// are. Masked, a mysql text reads "app:******@tcp(db:3306)/shop?charset=utf8".
std::string Render(const Format& f, bool masked) {
    fmt::dynamic_format_arg_store<fmt::format_context> args;
    for (size_t i = 0; i < f.values.size(); ++i) {
        args.push_back(masked && static_cast<int>(i) == f.password ? std::string(kMask)
                                                                   : f.values[i]);
    }
    return fmt::vformat(f.text, args);
}

// Created at the first call and shared by the pools opened here, whichever settings they belong
// to.
std::shared_ptr<sql::StatementLog> SharedStatementLog() {
    static const auto log = std::make_shared<sql::StatementLog>();
    return log;
}

}  // namespace

// The text carries the password in clear; log lines use MaskedConnectionText instead.
ConnectionText DescribeConnection(const records::GatewaySettings& s) {
    Format f = FormatOf(s);
    return {f.kind, Render(f, false)};
}

std::string MaskedConnectionText(const records::GatewaySettings& s) {
    return Render(FormatOf(s), true);
}

std::string PoolKey(const records::GatewaySettings& s) {
    Format f = FormatOf(s);
    std::string key = fmt::format("{}:{}", f.kind.size(), f.kind);
    // The length before each value keeps neighbours apart: "ab" and "c" give ",2:ab,1:c", while
    // "a" and "bc" give ",1:a,2:bc". The key contains the password in clear, so it does not belong
    // in a log.
    for (const auto& v : f.values) key += fmt::format(",{}:{}", v.size(), v);
    // A reload that changes the TLS settings opens new pools.
    for (const char* setting : {"database.sslMode", "database.sslRootCert"}) {
        const std::string v = base::config::GetString(setting);
        key += fmt::format(",{}:{}", v.size(), v);
    }
    return key;
}

std::optional<sql::ConnectParams> ClientParams(const records::GatewaySettings& s) {
    sql::ConnectParams params{sql::Dialect::MySQL, s.Host,     s.Port,
                              s.Username,          s.Password, s.DbName};
    params.connectTimeout = std::chrono::seconds(base::config::GetInt("database.connectTimeout"));
    params.statementTimeout =
        std::chrono::seconds(base::config::GetInt("database.statementTimeout"));
    // A negative setting becomes 0 before the cast, which would otherwise turn -1 into the largest
    // size_t.
    params.maxIdle =
        static_cast<size_t>(std::max<int64_t>(base::config::GetInt("database.maxIdle"), 0));
    params.tls.rootCert = base::config::GetString("database.sslRootCert");
    if (auto mode = sql::SslModeNamed(base::config::GetString("database.sslMode"))) {
        params.tls.mode = *mode;
    } else {
        // Never weaker than what was meant.
        base::logger::Errorf("{}; verify-full is used", mode.error().text());
        params.tls.mode = sql::SslMode::VerifyFull;
    }
    // The parameters start out with the MySQL dialect, so only the other two drivers have to
    // change it.
    if (s.DriverName == "mysql") return params;
    if (s.DriverName == "postgres") {
        params.dialect = sql::Dialect::Postgres;
        return params;
    }
    if (s.DriverName == "sqlserver") {
        params.dialect = sql::Dialect::SQLServer;
        return params;
    }
    // Reached for sqlite3, oracle and oci8 as well as for unknown names.
    return std::nullopt;
}

// The list in the text has to stay in step with the drivers ClientParams accepts.
std::string UnsupportedDriver(const records::GatewaySettings& s) {
    return fmt::format("unknown driver \"{}\" (supported: mysql, postgres, sqlserver)",
                       s.DriverName);
}

// Has three outcomes: a pool, an error when opening fails, and a null pointer without an error
// when the driver has no client. Callers must test for both the error and the null.
base::Result<std::shared_ptr<sql::Pool>> GetOrmDB(const records::GatewaySettings& s) {
    auto params = ClientParams(s);
    if (!params) return std::shared_ptr<sql::Pool>();
    return sql::Pool::Open(*params, SharedStatementLog());
}

std::shared_ptr<sql::Writer> DeferredPool(const records::GatewaySettings& s) {
    auto params = ClientParams(s);
    if (!params) return nullptr;
    return sql::Pool::Deferred(*params, SharedStatementLog());
}

void PoolCache::KeepOnly(const std::set<std::string>& keys) {
    // Expects keys made by PoolKey. Erasing gives up only the cache's share; a pool still held
    // elsewhere lives on until its last holder lets go.
    std::erase_if(pools_, [&](const auto& pool) { return !keys.contains(pool.first); });
}

Result<std::shared_ptr<sql::Writer>> PoolCache::FindOrOpen(const records::GatewaySettings& s) {
    const std::string key = PoolKey(s);
    if (auto it = pools_.find(key); it != pools_.end()) return it->second;
    const std::string kind = DescribeConnection(s).driver;
    auto pool = GetOrmDB(s);
    if (!pool) {
        base::logger::Errorf("soci数据库链接池初始化失败:dirverName={},dataSourceName={}: {}", kind,
                             MaskedConnectionText(s), pool.error().text());
        return pool.error();
    }
    // An unsupported driver is passed on as null and not logged. Neither this case nor a failure
    // is cached, so the next call tries again.
    if (!*pool) return std::shared_ptr<sql::Writer>();
    base::logger::Infof("数据库链接池初始化成功:dirverName={},dataSourceName={}", kind,
                        MaskedConnectionText(s));
    pools_.emplace(key, *pool);
    return std::shared_ptr<sql::Writer>(*pool);
}

}  // namespace rowferry::forward
