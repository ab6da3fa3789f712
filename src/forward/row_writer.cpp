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
    auto kept = previous.commit_.Kept().Retire([next = shared_from_this()](std::span<Statement> s) {
        next->commit_.Kept().KeepAndRetry(s);
    });
    commit_.Kept().Adopt(std::move(kept));
}

std::vector<Statement> Job::Plan(const std::string& data) const {
    return mapping_.Plan(forward::Data{data});
}

}  // namespace rowferry::forward
