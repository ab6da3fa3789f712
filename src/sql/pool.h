#pragma once
// A pool of connections to one database, safe for concurrent writers.
//
// A writer takes an idle connection or, when none is idle, opens a new one, so
// the pool grows with the number of concurrent writers. A connection handed
// back is kept idle while fewer are idle than the pool has users (Use), at
// least two and at most `ConnectParams::maxIdle`; the others are closed. A
// connection idle for longer than a minute is tested before it is used again,
// and a dead one is dropped. When a
// statement fails and its connection turns out to be broken (the server went
// away or restarted), the connection is dropped and the statement runs once
// more on a freshly opened one, so writing resumes by itself after a database
// restart. Each connection keeps its prepared statements by statement text and
// the types of the bound values.
//
// Values are bound with types their columns accept: the column types of each
// table are read once from the database's catalogue and kept, and read again
// after a statement on the table was refused (the table may have changed).
//
// A failure is marked unreachable when the connection could not be opened,
// broke, or timed out; a statement the database refused is not.

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "sql/connect.h"
#include "sql/statement_log.h"
#include "sql/writer.h"

namespace rowferry::sql {

class Pool final : public Writer, public std::enable_shared_from_this<Pool> {
  public:
    // Idle connections kept however few users the pool has.
    static constexpr size_t kMinIdle = 2;
    // Idle connections older than this are tested before use.
    static constexpr std::chrono::seconds kTestAfter{60};
    // Tables whose column types are kept.
    static constexpr size_t kMaxTables = 256;

    // Opens and tests one connection; fails with the client's error when the
    // database cannot be reached or refuses the login.
    static base::Result<std::shared_ptr<Pool>> Open(ConnectParams params,
                                                    std::shared_ptr<StatementLog> log);
    // A pool that opens its first connection with its first statement.
    static std::shared_ptr<Pool> Deferred(ConnectParams params, std::shared_ptr<StatementLog> log);
    ~Pool() override;

    WriteStatus Insert(const std::string& table, const Row& row) override;
    WriteStatus Upsert(const std::string& table, const Row& row, const std::string& conflict,
                       const std::vector<std::string>& assign) override;
    WriteStatus First(const std::string& table, const std::string& column, const Json& value,
                      std::optional<Row>& found) override;
    WriteStatus UpdateById(const std::string& table, const Json& id, const Row& row) override;
    WriteStatus Apply(const std::string& table, std::span<const Change> changes) override;
    std::shared_ptr<void> Use() override;

    Dialect dialect() const { return params_.dialect; }
    // Connections opened since the pool was made, the first included.
    size_t Opened() const;
    size_t Idle() const;

    struct Conn;
    struct Param;

  private:
    struct Outcome {
        long long rows = 0;
        std::optional<Row> row;
    };
    // A failed call on a connection: whether the connection can be used again,
    // and whether the call may run once more on a new connection (it broke).
    struct Failed {
        WriteError error;
        bool keep = false;
        bool retry = false;
    };

    Pool(ConnectParams params, std::shared_ptr<StatementLog> log);
    base::Result<std::unique_ptr<Conn>> Connect();
    base::Result<std::unique_ptr<Conn>> Acquire();
    void Release(std::unique_ptr<Conn> conn);
    // The column kinds of `table`, read through `conn` on first use.
    std::shared_ptr<const ColumnKinds> Kinds(Conn& conn, const std::string& table);
    void ForgetKinds(const std::string& table);
    // The statement's values bound by the types of their columns.
    base::Result<std::vector<Param>> Bind(Conn& conn, const Sql& sql);
    // Runs `call` under the statement watchdog and classifies its failure; the
    // client's own message goes to `raw`.
    std::optional<Failed> Watched(Conn& conn, const std::string& table,
                                  const std::function<void()>& call, std::string& raw);
    // Binds and runs one statement on `conn`; logs it.
    std::optional<Failed> Exec(Conn& conn, const Sql& sql, bool query, Outcome& out);
    // Runs `work` on a connection, and once more on a new one when the
    // connection broke; a connection that cannot be opened is logged as `sql`.
    WriteStatus OnConnection(const Sql& sql,
                             const std::function<std::optional<Failed>(Conn&)>& work);
    // Runs a statement unless it was refused; every outcome is logged.
    WriteStatus Run(const Sql& sql, bool query, const base::Status& refused, Outcome& out);
    WriteStatus Write(const Sql& sql, const base::Status& refused);

    const ConnectParams params_;
    const std::shared_ptr<StatementLog> log_;
    // Idle connections kept for the present users.
    size_t idleLimit() const;

    mutable std::mutex mu_;  // guards idle_, opened_, users_ and kinds_
    std::deque<std::unique_ptr<Conn>> idle_;
    size_t opened_ = 0;
    size_t users_ = 0;
    std::map<std::string, std::shared_ptr<const ColumnKinds>> kinds_;  // by table
};

}  // namespace rowferry::sql
