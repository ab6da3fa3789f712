/*
 * Opens a connection pool through a driver looked up by name and forwards statements to it.
 * RegisterDriver fills a process-wide map, Open picks a driver from it, and Init stores the
 * resulting pool in the holder. The holder's statement calls then reach that pool, so a driver
 * must be registered before Init, and Init must succeed before a statement can run.
 */
#include "kit/taos/taos.h"

#include <fmt/format.h>

#include <map>
#include <mutex>

#include "base/config/config.h"
#include "base/logger/logger.h"

namespace rowferry::kit::taos {
namespace {

constexpr const char* kNotReady = "db未初始化";

std::mutex driversMu;  // guards Drivers()
// The map is built on first use, so a driver may register even during static initialisation of
// another source file. Callers take driversMu first.
std::map<std::string, std::shared_ptr<Driver>>& Drivers() {
    static std::map<std::string, std::shared_ptr<Driver>> drivers;
    return drivers;
}

}  // namespace

void RegisterDriver(const std::string& name, std::shared_ptr<Driver> driver) {
    std::lock_guard lock(driversMu);
    Drivers()[name] = std::move(driver);
}

Result<std::unique_ptr<Pool>> Open(const std::string& driver, const std::string& dataSource) {
    // The shared pointer is copied under the lock and used after it, so a slow Open does not block
    // registration and the driver outlives a replacement.
    std::shared_ptr<Driver> d;
    {
        std::lock_guard lock(driversMu);
        auto it = Drivers().find(driver);
        if (it != Drivers().end()) d = it->second;
    }
    if (!d) {
        return Error{
            fmt::format("sql: unknown driver \"{}\" (no such client in this build)", driver)};
    }
    return d->Open(dataSource);
}

// When disabled, this reports success and leaves pool_ null, so later statements return kNotReady.
// A failed open leaves pool_ as it was.
Status PoolHolder::Init() {
    if (!base::config::GetBool("taos.enable")) return std::nullopt;
    std::unique_lock lock(*this);
    const auto dataSource =
        fmt::format("{}:{}@/tcp({}:{})/{}", base::config::GetString("taos.username"),
                    base::config::GetString("taos.password"), base::config::GetString("taos.host"),
                    base::config::GetInt("taos.port"), base::config::GetString("taos.db"));
    const auto maxIdle = base::config::GetInt("taos.maxIdleConn");
    const auto maxOpen = base::config::GetInt("taos.maxOpenConn");
    auto pool = Open("taosSql", dataSource);
    if (!pool) return pool.error();
    pool_ = std::move(*pool);
    pool_->SetMaxIdleConns(maxIdle);
    pool_->SetMaxOpenConns(maxOpen);
    return std::nullopt;
}

// The lock covers only the reading of the pointer. The holder keeps ownership, and the result is
// null until Init has stored a pool.
Pool* PoolHolder::GetDB() {
    std::shared_lock lock(*this);
    return pool_.get();
}

// A default stop_token has no stop source, so this call can never be asked to stop.
Result<ExecResult> PoolHolder::Exec(const std::string& query, const std::vector<Value>& args) {
    return ExecContext(std::stop_token{}, query, args);
}

Result<ExecResult> PoolHolder::ExecContext(std::stop_token ctx, const std::string& query,
                                           const std::vector<Value>& args) {
    std::shared_lock lock(*this);
    if (!pool_) return Error{kNotReady};
    return pool_->Exec(std::move(ctx), query, args);
}

Result<Rows> PoolHolder::Query(const std::string& query, const std::vector<Value>& args) {
    return QueryContext(std::stop_token{}, query, args);
}

Result<Rows> PoolHolder::QueryContext(std::stop_token ctx, const std::string& query,
                                      const std::vector<Value>& args) {
    std::shared_lock lock(*this);
    if (!pool_) return Error{kNotReady};
    return pool_->Query(std::move(ctx), query, args);
}

Status PoolHolder::Close() {
    std::unique_lock lock(*this);
    if (!pool_) return std::nullopt;
    if (auto err = pool_->Close()) {
        base::logger::Errorf("taos 关闭失败:{}", err->message);
        return err;
    }
    return std::nullopt;
}

}  // namespace rowferry::kit::taos
