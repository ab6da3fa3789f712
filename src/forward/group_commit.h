#pragma once
// Group commit of a forwarding job: what a record's loop hands over at once
// (the messages waiting in its queue, or a batch tick) is written in
// transactions of up to `forward.groupRows` rows, a batch tick whole in one,
// with multi-row statements where the database allows. When a transaction
// fails for another reason than an unreachable database, its rows are written
// again one by one, each on its own, so that the rows written and the failures
// reported are those of one-by-one writes. A time-bucket update is written on
// its own, in its place. With `forward.groupRows` at 1 every row is written on
// its own. What finds the database unreachable goes to the job's outage buffer
// (outage_buffer.h), and so does every write while the outage lasts.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "base/metrics/metrics.h"
#include "base/metrics/report.h"
#include "forward/outage_buffer.h"
#include "forward/row_mapping.h"
#include "records/gateway_record.h"
#include "sql/writer.h"

namespace rowferry::forward {

class GroupCommit {
  public:
    // Writes into the table of `record`, counting rows in `written` and
    // refused writes in `failed`.
    GroupCommit(const records::GatewayRecord& record, std::shared_ptr<sql::Writer> db,
                base::metrics::Counter& written, base::metrics::Counter& failed,
                OutageLimits limits);

    // The statements of piece `i` of the data handed over at once.
    using Planner = std::function<std::vector<Statement>(size_t i)>;

    // Writes the statements of `pieces` pieces of data in order, each piece
    // planned when the writes before it are done: those of one piece in one
    // transaction, pieces together up to the bound. Safe to call from several
    // threads.
    void Write(size_t pieces, const Planner& plan);

    // Writes what the outage buffer keeps until none is left or `deadline`
    // passes, then drops the rest; returns the number dropped.
    size_t Flush(OutageBuffer::SteadyClock::time_point deadline) { return buffer_.Flush(deadline); }

    // The outage buffer's hand-over to the job of the next pass (outage_buffer.h).
    OutageBuffer& Kept() { return buffer_; }
    // The text of the last failed write (password masked); empty when none failed.
    std::string LastError() const;
    // True while the database cannot be reached and rows are kept for it.
    bool Waiting() { return buffer_.Down(); }

  private:
    sql::WriteStatus run(const Statement& s);
    // Counts `rows` written and the time of the write.
    void wrote(size_t rows);
    // Runs a statement and counts it as written or reports its failure; true
    // when the database could not be reached, so that it is to be kept.
    bool attempt(const Statement& s);
    // Writes one statement, or keeps it while the database cannot be reached.
    void submit(Statement s);
    // Writes the statements in one transaction, or one by one when it fails,
    // or keeps them while the database cannot be reached; empties `group`.
    void submitGroup(std::vector<Statement>& group);
    // The error line of failed writes: at most one per second, with its count.
    void reportFailure(const sql::WriteError& err);
    // The error lines of failed time-bucket updates and inserts, likewise.
    void reportBucketFailure(base::metrics::Throttle& lines, const char* what,
                             const sql::WriteError& err);
    std::string masked(const std::string& text) const;

    const std::string name_;  // of the record, for the lines
    const std::string recordName_;
    const std::string table_;
    const std::string password_;
    const std::shared_ptr<sql::Writer> db_;
    base::metrics::Counter& written_;
    base::metrics::Counter& failed_;
    base::metrics::Counter& unreachable_;
    base::metrics::Gauge& lastWrite_;
    base::metrics::Histogram& duration_;
    const size_t groupRows_;
    // This job's share of the database's pool.
    const std::shared_ptr<void> use_;
    base::metrics::Throttle failures_;
    base::metrics::Throttle bucketUpdateLines_;
    base::metrics::Throttle bucketInsertLines_;
    mutable std::mutex errorMu_;  // guards lastError_
    std::string lastError_;
    // Last: its retry thread, which writes through this object, ends first.
    OutageBuffer buffer_;
};

}  // namespace rowferry::forward
