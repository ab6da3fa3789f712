#pragma once
// The forwarding job of one gateway record: it turns each piece of data handed
// over by the record's data loop (one realtime message, or a batch of latest
// values) into statements by the record's row mapping (row_mapping.h) and
// writes them into the record's table as inserts, upserts or time-bucket
// updates by group commit (group_commit.h), riding through database outages
// with its outage buffer (outage_buffer.h).

#include <chrono>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/metrics/metrics.h"
#include "forward/engine.h"
#include "forward/group_commit.h"
#include "forward/latest_values.h"
#include "forward/outage_buffer.h"
#include "forward/row_mapping.h"
#include "records/gateway_record.h"
#include "sql/writer.h"

namespace rowferry::forward {

class Job : public std::enable_shared_from_this<Job> {
  public:
    using SteadyClock = OutageBuffer::SteadyClock;

    Job(records::GatewayRecord record, std::shared_ptr<sql::Writer> db, Latest latest,
        base::metrics::Counter& received, base::metrics::Counter& written,
        base::metrics::Counter& failed, OutageLimits limits = OutageLimits::FromConfig());

    // The row writer: decodes the data, builds its rows and writes them. Safe
    // to call from several threads.
    void Write(const std::string& data);
    // The same for a group handed over at once by the record's loop.
    void Take(std::span<const forward::Data> group);

    // Writes the kept statements until none is left or `deadline` passes, then
    // drops the rest with a warning line; returns the number dropped.
    size_t Flush(SteadyClock::time_point deadline) { return commit_.Flush(deadline); }

    // Takes over the statements that `previous`, the job of an earlier pass
    // writing into the same table of the same database, keeps through an
    // outage: they are written ahead of this job's own once the database
    // answers, and what `previous` would still keep comes here too.
    void TakeOver(Job& previous);
    // The text of the last failed write; empty when none failed.
    std::string LastError() const { return commit_.LastError(); }
    // True while the database cannot be reached and rows are kept for it.
    bool Waiting() { return commit_.Waiting(); }

    // The statements for one piece of data; undecodable data gives none.
    std::vector<Statement> Plan(const std::string& data) const;

  private:
    const RowMapping mapping_;
    // Last: kept statements that were not flushed are dropped and reported
    // when it goes.
    GroupCommit commit_;
};

}  // namespace rowferry::forward
