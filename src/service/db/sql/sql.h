#pragma once
// The relational connection pool over SOCI: sessions of one database, opened on
// first use, at most maxOpen of them, keeping at most maxIdle open while unused.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <soci/soci.h>

#include "service/result.h"

namespace rowferry::service::db::sql {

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

class Pool {
  public:
    // A session taken from the pool, opened if needed; given back when the
    // lease ends (and closed then when enough sessions are idle, or when
    // Discard was called after a failure that may have broken it).
    class Lease {
      public:
        Lease(Pool& pool, size_t slot) : pool_(&pool), slot_(slot) {}
        ~Lease();
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        soci::session& operator*() const { return pool_->sessions_.at(slot_); }
        soci::session* operator->() const { return &pool_->sessions_.at(slot_); }
        void Discard() { discard_ = true; }

      private:
        Pool* pool_;
        size_t slot_;
        bool discard_ = false;
    };

    // Checks the dialect and loads its client: no connection is made.
    static Result<std::unique_ptr<Pool>> Open(const std::string& dialect, const std::string& url,
                                              Limits limits);

    // Waits for a free session and opens it when it is not open.
    Result<std::unique_ptr<Lease>> Acquire();
    // Opens a session when needed and runs "SELECT 1" on it.
    Status Ping();
    // Closes every open session that is not leased.
    Status Close();

    const std::string& dialect() const { return dialect_; }

  private:
    Pool(std::string dialect, const soci::backend_factory* backend, std::string url, Limits limits);
    void giveBack(size_t slot, bool discard);

    std::string dialect_;
    const soci::backend_factory* backend_;
    std::string url_;
    Limits limits_;
    soci::connection_pool sessions_;

    std::mutex mu_;  // guards the fields below
    std::vector<bool> opened_;
    int64_t idleOpen_ = 0;  // open sessions not leased
};

// The process-wide pool, set by Init when `db.enable` is true.
inline std::unique_ptr<Pool> DB;

// Reads `db.dialect`, `db.url` and the pool limits; an unknown dialect ends the
// process with the fatal line.
void Init();
void Close();

}  // namespace rowferry::service::db::sql
