#pragma once
// The forwarding job of one gateway record: its column map, and the row writer
// that turns each piece of data handed over by the record's data loop (one
// realtime message, or a batch of latest values) into rows and writes them into
// the record's table as inserts, upserts or time-bucket updates.
//
// Building the statements (Plan) is kept apart from running them (Write), so
// that the mapping rules can be checked without a database.
//
// Group commit: what a record's loop hands over at once (the messages waiting
// in its queue, or a batch tick) is written in transactions of up to
// `forward.groupRows` rows, a batch tick whole in one, with multi-row
// statements where the database allows. When a transaction fails for another
// reason than an unreachable database, its rows are written again one by one,
// each on its own, so that the rows written and the failures reported are
// those of one-by-one writes. A time-bucket update is written on its own, in
// its place. With `forward.groupRows` at 1 every row is written on its own.
//
// Riding through a database outage: a write that fails because the database
// cannot be reached keeps its statement in a bounded buffer of the job, and so
// does every later write while the outage lasts, so that the rows reach the
// table in the order they came. A retry thread of the job, started at the
// first outage, tries the oldest kept statement at most once a second; once it
// succeeds, the thread writes the kept statements in order, and newer writes go
// straight to the database again after the buffer is empty. Beyond its bounds
// the buffer drops its oldest statements. Flush writes what it can before a
// deadline at stop and drops the rest; every drop is counted and reported.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/metrics/report.h"
#include "forward/engine.h"
#include "forward/latest_values.h"
#include "records/gateway_record.h"
#include "sql/writer.h"

namespace rowferry::forward {

// Built once per job from its record, read-only afterwards.
struct Columns {
    GwSendTagMap gwSendTagMap;
    // Model mode: the column that receives the asset's uid.
    std::string gwDeviceField;
    // Node mode: the column that receives the time bucket.
    std::string gwNodeupdateIntervalField;
};

Columns BuildColumns(const records::GatewaySettings& s);

// One write on the record's table.
struct Statement {
    enum class Kind {
        Insert,
        Upsert,  // on `conflict`, assigning `assign`
        Bucket,  // update of the row whose `conflict` column equals `bucket`, else insert
    };
    Kind kind = Kind::Insert;
    sql::Row row;
    std::string conflict;
    std::vector<std::string> assign;
    std::string bucket;
};

// Bounds of what one job keeps while its database cannot be reached.
struct OutageLimits {
    size_t rows = 10000;
    size_t bytes = 16 << 20;
    // forward.outageRows and forward.outageBytes.
    static OutageLimits FromConfig();
};

class Job {
  public:
    using SteadyClock = std::chrono::steady_clock;
    // The least time between two tries of an unreachable database.
    static constexpr std::chrono::seconds kProbeEvery{1};

    Job(records::GatewayRecord record, std::shared_ptr<sql::Writer> db, Latest latest,
        base::metrics::Counter& received, base::metrics::Counter& written,
        base::metrics::Counter& failed, OutageLimits limits = OutageLimits::FromConfig());
    // Kept statements that were not flushed are dropped and reported.
    ~Job();

    // The row writer: decodes the data, builds its rows and writes them. Safe
    // to call from several threads.
    void Write(const std::string& data);
    // The same for a group handed over at once by the record's loop.
    void Take(std::span<const forward::Data> group);

    // Writes the kept statements until none is left or `deadline` passes, then
    // drops the rest with a warning line; returns the number dropped.
    size_t Flush(SteadyClock::time_point deadline);

    // The statements for one piece of data; undecodable data is logged and
    // gives none.
    std::vector<Statement> Plan(const std::string& data) const;

  private:
    std::vector<Statement> plan(const forward::Data& data) const;
    std::vector<Statement> perMessage(const records::DataMessage& m) const;
    std::vector<Statement> batch(const std::vector<RealTimeData>& list) const;
    // Insert or upsert of a finished row, by the record's send type.
    Statement finish(sql::Row row, const std::string& conflict) const;
    sql::WriteStatus run(const Statement& s);
    // Runs a statement and counts it as written or reports its failure; true
    // when the database could not be reached, so that it is to be kept.
    bool attempt(const Statement& s);
    // Writes one statement, or keeps it while the database cannot be reached.
    void submit(Statement s);
    // Writes the statements in one transaction, or one by one when it fails,
    // or keeps them while the database cannot be reached.
    void submitGroup(std::vector<Statement>& group);
    // Starts keeping writes until the database answers again; with mu_ held.
    void startOutage();
    // Appends to the buffer (or puts back at its front) and drops the oldest
    // statements beyond the bounds. Called with mu_ held.
    void keep(Statement s, bool front);
    // Writes kept statements in order while the database takes them, until
    // the buffer is empty, `deadline` or `stop`. The caller has set draining_.
    void drain(SteadyClock::time_point deadline, std::stop_token stop = {});
    void retryLoop(std::stop_token stop);
    // The error line of failed writes: at most one per second, with its count.
    void reportFailure(const sql::WriteError& err);
    void reportDrops(uint64_t n, bool stopping);
    std::string masked(const std::string& text) const;
    std::string name() const;

    const records::GatewayRecord record_;
    const Columns columns_;
    const bool modelMode_;
    const bool update_;
    const std::shared_ptr<sql::Writer> db_;
    const Latest latest_;
    base::metrics::Counter& received_;
    base::metrics::Counter& written_;
    base::metrics::Counter& failed_;
    base::metrics::Counter& unreachable_;
    base::metrics::Counter& dropped_;
    const OutageLimits limits_;
    const size_t groupRows_;
    // This job's share of the database's pool.
    const std::shared_ptr<void> use_;
    base::metrics::Throttle failures_;
    base::metrics::Throttle drops_;

    struct Kept {
        Statement s;
        size_t bytes = 0;
    };
    std::mutex mu_;  // guards buffer_, bufferBytes_, outage_, draining_, nextProbe_, retry_
    std::condition_variable_any wake_;
    std::deque<Kept> buffer_;
    size_t bufferBytes_ = 0;
    bool outage_ = false;    // writes go to the buffer
    bool draining_ = false;  // one thread writes the buffer
    SteadyClock::time_point nextProbe_{};
    std::jthread retry_;  // started at the first outage
};

}  // namespace rowferry::forward
