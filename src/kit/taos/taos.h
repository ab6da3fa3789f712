#pragma once
// The TDengine connection pool holder. Pools come from drivers registered by
// name; this build registers none, so opening the native driver "taosSql" fails
// and start-up stops with that error. A native client plugs in by registering a
// Driver under that name before Init runs.
//
// The holder guards its pool with a read-write lock: statements hold the read
// lock for one call and run in parallel; Init and Close hold the write lock.

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <variant>
#include <vector>

#include "base/result.h"

namespace rowferry::kit::taos {

using Value = std::variant<std::monostate, int64_t, double, bool, std::string>;

struct ExecResult {
    int64_t lastInsertId = 0;
    int64_t rowsAffected = 0;
};

struct Rows {
    std::vector<std::string> columns;
    std::vector<std::vector<Value>> values;
};

// A pool of connections of one driver; safe for concurrent use.
class Pool {
  public:
    virtual ~Pool() = default;
    virtual Result<ExecResult> Exec(std::stop_token ctx, const std::string& query,
                                    const std::vector<Value>& args) = 0;
    virtual Result<Rows> Query(std::stop_token ctx, const std::string& query,
                               const std::vector<Value>& args) = 0;
    virtual void SetMaxIdleConns(int64_t n) = 0;
    virtual void SetMaxOpenConns(int64_t n) = 0;
    virtual Status Close() = 0;
};

class Driver {
  public:
    virtual ~Driver() = default;
    virtual Result<std::unique_ptr<Pool>> Open(const std::string& dataSource) = 0;
};

void RegisterDriver(const std::string& name, std::shared_ptr<Driver> driver);
Result<std::unique_ptr<Pool>> Open(const std::string& driver, const std::string& dataSource);

// The pool holder; itself the read-write lock of its pool.
class PoolHolder : public std::shared_mutex {
  public:
    // When `taos.enable` is true, opens the pool of the driver "taosSql" and sets
    // its limits; returns the open failure.
    Status Init();
    Pool* GetDB();

    Result<ExecResult> Exec(const std::string& query, const std::vector<Value>& args = {});
    Result<ExecResult> ExecContext(std::stop_token ctx, const std::string& query,
                                   const std::vector<Value>& args = {});
    Result<Rows> Query(const std::string& query, const std::vector<Value>& args = {});
    Result<Rows> QueryContext(std::stop_token ctx, const std::string& query,
                              const std::vector<Value>& args = {});
    Status Close();

  private:
    std::unique_ptr<Pool> pool_;
};

inline PoolHolder DB;

}  // namespace rowferry::kit::taos
