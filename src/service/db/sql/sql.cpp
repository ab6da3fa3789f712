/*
 * Pools database sessions by slot number. Init builds the pool from the configuration without
 * connecting; Acquire then waits for a slot, opens its session on first use and wraps the slot in
 * a Lease, whose destructor returns it through giveBack. SOCI's connection_pool decides who holds
 * a slot, while mu_ guards which slots have an open session and how many of those are idle. Close
 * takes the free slots and keeps them.
 */
#include "service/db/sql/sql.h"

#include <algorithm>

#include "service/config.h"
#include "service/db/sql/client.h"
#include "service/db/sql/watchdog.h"
#include "service/logger/logger.h"

namespace rowferry::service::db::sql {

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
        // The server counts in milliseconds: a limit of 30 s becomes options='-c
        // statement_timeout=30000' as a keyword, where the quotes hold the space, or
        // options=-c%20statement_timeout%3D30000 in a URI.
        add("options", "'-c statement_timeout=" + ms + "'", "-c%20statement_timeout%3D" + ms);
    }
    return out;
}

// Members are initialised in the order of the class, so dialect_ is ready when url_ is built from
// it. maxOpen sizes both the SOCI pool and opened_, so one slot number indexes both.
Pool::Pool(std::string dialect, const soci::backend_factory* backend, std::string url,
           Limits limits)
    : dialect_(std::move(dialect)),
      backend_(backend),
      url_(WithTimeouts(dialect_, url, limits)),
      limits_(limits),
      sessions_(static_cast<size_t>(limits.maxOpen)),
      opened_(static_cast<size_t>(limits.maxOpen), false) {}

Result<std::unique_ptr<Pool>> Pool::Open(const std::string& dialect, const std::string& url,
                                         Limits limits) {
    auto backend = Backend(dialect);
    if (!backend) return backend.error();
    // A pool needs one session at least; no more may idle than may be open.
    limits.maxOpen = std::max<int64_t>(limits.maxOpen, 1);
    // Must follow the line above, as std::clamp needs an upper bound no less than the lower one.
    // With maxOpen 0 and maxIdle 10, maxOpen becomes 1 and then maxIdle 1.
    limits.maxIdle = std::clamp<int64_t>(limits.maxIdle, 0, limits.maxOpen);
    return std::unique_ptr<Pool>(new Pool(dialect, *backend, url, limits));
}

Result<std::unique_ptr<Pool::Lease>> Pool::Acquire() {
    const size_t slot = sessions_.lease();
    // Built before the session is opened, so that the error return below gives the slot back;
    // opened_ is still false then, and idleOpen_ stays as it was.
    auto lease = std::make_unique<Lease>(*this, slot);
    bool open = false;
    {
        std::lock_guard lock(mu_);
        open = opened_[slot];
        if (open) --idleOpen_;
    }
    if (!open) {
        try {
            // Connecting may take seconds, so it runs without mu_; the lease keeps other threads
            // off this session. The flag is still set under the lock, because vector<bool> packs
            // neighbouring slots into the same word.
            sessions_.at(slot).open(*backend_, url_);
        } catch (const std::exception& e) {
            return Error{e.what()};
        }
        std::lock_guard lock(mu_);
        opened_[slot] = true;
    }
    return lease;
}

Pool::Lease::~Lease() {
    pool_->giveBack(slot_, discard_);
}

void Pool::giveBack(size_t slot, bool discard) {
    bool close = false;
    {
        std::lock_guard lock(mu_);
        if (opened_[slot]) {
            // With maxIdle 10, a tenth idle session is kept and an eleventh is closed.
            close = discard || idleOpen_ >= limits_.maxIdle;
            if (close) {
                opened_[slot] = false;
            } else {
                ++idleOpen_;
            }
        }
    }
    // Closed outside mu_ but before the slot is given back: after give_back another thread may
    // already be using the session.
    if (close) sessions_.at(slot).close();
    sessions_.give_back(slot);
}

Status Pool::Ping() {
    auto lease = Acquire();
    if (!lease) return lease.error();
    Lease& session = **lease;
    try {
        // Starts after Acquire, since the watchdog needs a connected socket. The watch ends with
        // the try block, before the lease can close the session and its socket number can be
        // reused.
        auto watch = Statements().Start(*session, limits_.statementTimeout);
        int one = 0;
        *session << "SELECT 1", soci::into(one);
    } catch (const std::exception& e) {
        session.Discard();
        return Fail(e.what());
    }
    return std::nullopt;
}

Status Pool::Close() {
    for (;;) {
        size_t slot = 0;
        // A wait of 0 ends the loop once no slot is free; leased sessions are left to their
        // holders.
        if (!sessions_.try_lease(slot, 0)) break;
        // Leasing every free slot keeps each from being handed out again.
        bool open = false;
        {
            std::lock_guard lock(mu_);
            open = opened_[slot];
            opened_[slot] = false;
            if (open) --idleOpen_;
        }
        if (open) sessions_.at(slot).close();
    }
    return std::nullopt;
}

void Init() {
    if (!config::GetBool("db.enable")) return;
    const auto dialect = config::GetString("db.dialect");
    const auto url = config::GetString("db.url");
    const Limits limits{
        .maxIdle = config::GetInt("db.maxIdleConn"),
        .maxOpen = config::GetInt("db.maxOpenConn"),
        .connectTimeout = std::chrono::seconds(config::GetInt("database.connectTimeout")),
        .statementTimeout = std::chrono::seconds(config::GetInt("database.statementTimeout"))};
    auto pool = Pool::Open(dialect, url, limits);
    if (!pool) logger::Fatalf("DB 客户端创建错误: {}", pool.error().message);
    DB = std::move(*pool);
}

void Close() {
    if (!DB) return;
    if (auto err = DB->Close()) logger::Error("Conn????", err->message);
}

}  // namespace rowferry::service::db::sql
