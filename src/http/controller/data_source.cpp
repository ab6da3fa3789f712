/*
 * Turns the settings of a gateway record into a readable connection string, a cache key, client
 * parameters and a database pool. FormatOf is the common source of the string and the key, while
 * ClientParams feeds the pools directly from the settings. FindOrOpenPool joins both sides: it
 * looks in global::GDBs by key, opens a pool when there is none, and stores it only after success.
 * The cache is used without a lock here, so calls must come one at a time.
 */
#include "http/controller/data_source.h"

#include <fmt/args.h>
#include <fmt/format.h>

#include <vector>

#include "global/global.h"
#include "service/config.h"
#include "service/logger/logger.h"

namespace rowferry::http::controller {

namespace {

constexpr const char* kMask = "******";

// The connection string of a kind: its format, the values of its placeholders
// in order, and which of them is the password.
struct Format {
    std::string kind;
    const char* text = "";
    std::vector<std::string> values;
    // Index into `values`; -1 means that the kind has no password.
    int password = -1;
};

// The values must stand in the order of the placeholders, and the password index must move with
// them, or Render would mask the wrong value. An unknown driver name gives the default Format,
// which renders as empty text.
Format FormatOf(const model::Settings& s) {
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

std::string Render(const Format& f, bool masked) {
    fmt::dynamic_format_arg_store<fmt::format_context> args;
    for (size_t i = 0; i < f.values.size(); ++i) {
        // The index is cast to int so that it can be compared with -1, which matches no position:
        // a sqlite3 file path is shown in full.
        args.push_back(masked && static_cast<int>(i) == f.password ? std::string(kMask)
                                                                   : f.values[i]);
    }
    // The format is chosen at run time, hence vformat. Braces inside a value are inserted as plain
    // text.
    return fmt::vformat(f.text, args);
}

std::shared_ptr<orm::StatementLog> SharedStatementLog() {
    // Created on the first call and then shared by the pools opened or deferred here.
    static const auto log = std::make_shared<orm::StatementLog>();
    return log;
}

}  // namespace

DataSourceInfo GetDataSourceInfo(const model::Settings& s) {
    Format f = FormatOf(s);
    return {f.kind, Render(f, false)};
}

std::string MaskedDataSourceName(const model::Settings& s) {
    return Render(FormatOf(s), true);
}

std::string PoolKey(const model::Settings& s) {
    Format f = FormatOf(s);
    std::string key = fmt::format("{}:{}", f.kind.size(), f.kind);
    // The lengths keep neighbouring values apart: "ab" and "c" give ",2:ab,1:c", "a" and "bc" give
    // ",1:a,2:bc". The password enters unmasked, so the key does not belong in log lines.
    for (const auto& v : f.values) key += fmt::format(",{}:{}", v.size(), v);
    return key;
}

std::optional<orm::ConnectParams> ClientParams(const model::Settings& s) {
    // MySQL is only the starting value; the branches below set the dialect of the other kinds.
    orm::ConnectParams p{orm::Dialect::MySQL, s.Host, s.Port, s.Username, s.Password, s.DbName};
    p.connectTimeout = std::chrono::seconds(service::config::GetInt("database.connectTimeout"));
    p.statementTimeout = std::chrono::seconds(service::config::GetInt("database.statementTimeout"));
    // A negative setting is raised to 0 first, as the cast would turn it into a huge count.
    p.maxIdle =
        static_cast<size_t>(std::max<int64_t>(service::config::GetInt("database.maxIdle"), 0));
    if (s.DriverName == "mysql") return p;
    if (s.DriverName == "postgres") {
        p.dialect = orm::Dialect::Postgres;
        return p;
    }
    if (s.DriverName == "sqlserver") {
        p.dialect = orm::Dialect::SQLServer;
        return p;
    }
    return std::nullopt;
}

service::Result<std::shared_ptr<orm::Pool>> GetOrmDB(const model::Settings& s) {
    auto params = ClientParams(s);
    // A null pool counts as success, so callers must test the pointer as well as the result.
    if (!params) return std::shared_ptr<orm::Pool>();
    return orm::Pool::Open(*params, SharedStatementLog());
}

std::shared_ptr<orm::Writer> DeferredPool(const model::Settings& s) {
    auto params = ClientParams(s);
    if (!params) return nullptr;
    return orm::Pool::Deferred(*params, SharedStatementLog());
}

service::Result<std::shared_ptr<orm::Writer>> FindOrOpenPool(const model::Settings& s) {
    const std::string key = PoolKey(s);
    if (auto it = global::GDBs.find(key); it != global::GDBs.end()) return it->second;
    const std::string kind = GetDataSourceInfo(s).driverName;
    auto pool = GetOrmDB(s);
    if (!pool) {
        service::logger::Errorf("soci数据库链接池初始化失败:dirverName={},dataSourceName={}", kind,
                                MaskedDataSourceName(s));
        // Failures are not stored, so the next call for the same settings tries to open the
        // database again.
        return pool.error();
    }
    // Kinds without a client are not cached either and leave no log line.
    if (!*pool) return std::shared_ptr<orm::Writer>();
    service::logger::Infof("数据库链接池初始化成功:dirverName={},dataSourceName={}", kind,
                           MaskedDataSourceName(s));
    global::GDBs.emplace(key, *pool);
    return std::shared_ptr<orm::Writer>(*pool);
}

}  // namespace rowferry::http::controller
