#pragma once
// The kit's relational connection pool over SOCI (`db.*`): sessions of one
// database, opened on first use, at most maxOpen of them, keeping at most
// maxIdle open while unused.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <soci/soci.h>

#include "base/result.h"
#include "sql/backend.h"

namespace rowferry::kit::sql_pool {

using sql::Limits;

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
    Pool(std::string dialect, sql::Dialect kind, const std::string& url, Limits limits);
    void giveBack(size_t slot, bool discard);

    std::string dialect_;
    sql::Dialect kind_;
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

}  // namespace rowferry::kit::sql_pool
