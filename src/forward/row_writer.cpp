/*
 * Passes data to the group commit as a count and a callback that plans item i through the row
 * mapping, and lets a job take over the statements its predecessor keeps.
 */
#include "forward/row_writer.h"

namespace rowferry::forward {

Job::Job(records::GatewayRecord record, std::shared_ptr<sql::Writer> db, Latest latest,
         base::metrics::Counter& received, base::metrics::Counter& written,
         base::metrics::Counter& failed, OutageLimits limits)
    : mapping_(std::move(record), std::move(latest), received),
      commit_(mapping_.Record(), std::move(db), written, failed, limits) {}

void Job::Write(const std::string& data) {
    forward::Data d{data};
    Take({&d, 1});
}

void Job::Take(std::span<const forward::Data> group) {
    commit_.Write(group.size(), [&](size_t i) { return mapping_.Plan(group[i]); });
}

void Job::TakeOver(Job& previous) {
    // The callback owns a share of this job and so keeps it alive; shared_from_this throws unless
    // a shared_ptr already owns the job.
    previous.commit_.Kept().Retire(
        [next = shared_from_this()](std::span<Statement> s, bool oldest) {
            if (oldest) {
                next->commit_.Kept().Adopt(s);
            } else {
                next->commit_.Kept().KeepAndRetry(s);
            }
        });
}

std::vector<Statement> Job::Plan(const std::string& data) const {
    return mapping_.Plan(forward::Data{data});
}

}  // namespace rowferry::forward
