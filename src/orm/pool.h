#pragma once
// A pool of connections to one database, safe for concurrent writers.
//
// A writer takes an idle connection or, when none is idle, opens a new one, so
// the pool grows with the number of concurrent writers; at most two idle
// connections are kept, the others are closed when handed back. When a
// statement fails and its connection turns out to be broken (the server went
// away or restarted), the connection is dropped and the statement runs once
// more on a freshly opened one, so writing resumes by itself after a database
// restart. Each connection keeps its prepared statements by statement text and
// the kinds of the bound values.

#include <deque>
#include <memory>
#include <mutex>

#include "orm/connect.h"
#include "orm/statement_log.h"
#include "orm/writer.h"

namespace rowferry::orm {

class Pool final : public Writer {
  public:
    static constexpr size_t kMaxIdle = 2;

    // Opens and tests one connection; fails with the client's error when the
    // database cannot be reached or refuses the login.
    static service::Result<std::shared_ptr<Pool>> Open(ConnectParams params,
                                                       std::shared_ptr<StatementLog> log);
    // A pool that opens its first connection with its first statement.
    static std::shared_ptr<Pool> Deferred(ConnectParams params, std::shared_ptr<StatementLog> log);
    ~Pool() override;

    service::Status Insert(const std::string& table, const Row& row) override;
    service::Status Upsert(const std::string& table, const Row& row, const std::string& conflict,
                           const std::vector<std::string>& assign) override;
    service::Result<std::optional<Row>> First(const std::string& table, const std::string& column,
                                              const Json& value) override;
    service::Status UpdateById(const std::string& table, const Json& id, const Row& row) override;

    Dialect dialect() const { return params_.dialect; }
    // Connections opened since the pool was made, the first included.
    size_t Opened() const;
    size_t Idle() const;

    struct Conn;

  private:
    struct Outcome {
        long long rows = 0;
        std::optional<Row> row;
    };

    Pool(ConnectParams params, std::shared_ptr<StatementLog> log);
    service::Result<std::unique_ptr<Conn>> Connect();
    service::Result<std::unique_ptr<Conn>> Acquire();
    void Release(std::unique_ptr<Conn> conn);
    // Runs a statement unless it was refused; every outcome is logged.
    service::Result<Outcome> Run(const Sql& sql, bool query, const service::Status& refused);
    service::Status Write(const Sql& sql, const service::Status& refused);

    const ConnectParams params_;
    const std::shared_ptr<StatementLog> log_;
    mutable std::mutex mu_;  // guards idle_ and opened_
    std::deque<std::unique_ptr<Conn>> idle_;
    size_t opened_ = 0;
};

}  // namespace rowferry::orm
