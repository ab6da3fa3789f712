/*
 * Lends out SOCI sessions from a fixed set of slots and opens one only when a lease needs it.
 * Acquire takes a slot and returns a Lease whose destructor calls giveBack, which keeps the
 * session open or closes it. soci::connection_pool decides who holds a slot, while opened_ and
 * idleOpen_, guarded by mu_, record which slots are connected.
 */
#include "kit/sql_pool/sql_pool.h"

#include <algorithm>

#include "base/config/config.h"
#include "base/logger/logger.h"
#include "sql/connect.h"
#include "sql/watchdog.h"

namespace rowferry::kit::sql_pool {

// dialect_ is declared before url_ and so is set first; url_ has to read the member, since the
// parameter has been moved from.
Pool::Pool(std::string dialect, sql::Dialect kind, const std::string& url, Limits limits)
    : dialect_(std::move(dialect)),
      kind_(kind),
      url_(sql::WithTimeouts(dialect_, url, limits)),
      limits_(limits),
      sessions_(static_cast<size_t>(limits.maxOpen)),
      opened_(static_cast<size_t>(limits.maxOpen), false) {}

Result<std::unique_ptr<Pool>> Pool::Open(const std::string& dialect, const std::string& url,
                                         Limits limits) {
    auto kind = sql::DialectNamed(dialect);
    if (!kind) return kind.error();
    // The client is loaded now: one that cannot be fails here.
    if (auto backend = sql::Backend(*kind); !backend) return backend.error();
    // A pool needs one session at least; no more may idle than may be open.
    limits.maxOpen = std::max<int64_t>(limits.maxOpen, 1);
    // maxOpen is raised first because clamp needs an upper bound not below 0. For example, maxOpen
    // 0 and maxIdle 5 become 1 and 1.
    limits.maxIdle = std::clamp<int64_t>(limits.maxIdle, 0, limits.maxOpen);
    return std::unique_ptr<Pool>(new Pool(dialect, *kind, url, limits));
}

Result<std::unique_ptr<Pool::Lease>> Pool::Acquire() {
    const size_t slot = sessions_.lease();
    // The lease exists before the open is tried, so when that fails its destructor still returns
    // the slot.
    auto lease = std::make_unique<Lease>(*this, slot);
    bool open = false;
    {
        std::lock_guard lock(mu_);
        open = opened_[slot];
        if (open) --idleOpen_;
    }
    if (!open) {
        // Opening can run without mu_ because the slot belongs to this lease alone; opened_ turns
        // true only after success.
        if (auto err = sql::OpenSession(sessions_.at(slot), kind_, url_)) return *err;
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
            // With maxIdle 2, a session returned while idleOpen_ is 1 stays open and makes it 2;
            // one returned at 2 is closed.
            close = discard || idleOpen_ >= limits_.maxIdle;
            if (close) {
                opened_[slot] = false;
            } else {
                ++idleOpen_;
            }
        }
    }
    // Closing has to come before give_back, after which another thread may lease the slot.
    if (close) sessions_.at(slot).close();
    sessions_.give_back(slot);
}

Status Pool::Ping() {
    auto lease = Acquire();
    if (!lease) return lease.error();
    Lease& session = **lease;
    try {
        auto watch = sql::Statements().Start(*session, limits_.statementTimeout);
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
        // A wait of 0 makes try_lease fail at once when no slot is free. Slots taken here are not
        // given back, which is what lets the loop end.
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
    if (!base::config::GetBool("db.enable")) return;
    const auto dialect = base::config::GetString("db.dialect");
    const auto url = base::config::GetString("db.url");
    const Limits limits{
        .maxIdle = base::config::GetInt("db.maxIdleConn"),
        .maxOpen = base::config::GetInt("db.maxOpenConn"),
        .connectTimeout = std::chrono::seconds(base::config::GetInt("database.connectTimeout")),
        .statementTimeout =
            std::chrono::seconds(base::config::GetInt("database.statementTimeout"))};
    // Open makes no connection, so an unreachable database shows up at the first Acquire rather
    // than here.
    auto pool = Pool::Open(dialect, url, limits);
    if (!pool) base::logger::Fatalf("DB 客户端创建错误: {}", pool.error().message);
    DB = std::move(*pool);
}

void Close() {
    if (!DB) return;
    if (auto err = DB->Close()) base::logger::Error("Conn????", err->message);
}

}  // namespace rowferry::kit::sql_pool
