/*
 * Writes the planned statements of one gateway record to its table, in groups where possible.
 * Write gathers statements for submitGroup, which tries them in one Apply and falls back to submit
 * for each when the database refuses the group. Both submit and the outage buffer's retries go
 * through attempt, which runs one statement, counts the outcome and tells whether it must be kept.
 * submit and submitGroup ask KeepIfDown first, so during an outage new statements go to the buffer
 * instead of the database.
 */
#include "forward/group_commit.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/config/config.h"
#include "base/logger/logger.h"

namespace rowferry::forward {

// The group size is raised to at least 1 before the cast, since a negative setting would wrap to a
// huge size_t. The buffer's callback uses this object, so buffer_ is initialized after the members
// that attempt needs.
GroupCommit::GroupCommit(const records::GatewayRecord& record, std::shared_ptr<sql::Writer> db,
                         base::metrics::Counter& written, base::metrics::Counter& failed,
                         OutageLimits limits)
    : name_(fmt::format("gateway {} ({})", record.Name, record.ID)),
      recordName_(record.Name),
      table_(record.Settings.TableName),
      password_(record.Settings.Password),
      db_(std::move(db)),
      written_(written),
      failed_(failed),
      unreachable_(base::metrics::GetCounter(base::metrics::kWritesUnreachable,
                                             {{base::metrics::kGatewayLabel, record.ID}})),
      lastWrite_(base::metrics::GetGauge(base::metrics::kLastWrite,
                                         {{base::metrics::kGatewayLabel, record.ID}})),
      duration_(base::metrics::GetHistogram(base::metrics::kWriteDuration,
                                            {{base::metrics::kGatewayLabel, record.ID}})),
      groupRows_(
          static_cast<size_t>(std::max<int64_t>(base::config::GetInt("forward.groupRows"), 1))),
      use_(db_ ? db_->Use() : nullptr),
      buffer_(
          name_, table_,
          base::metrics::GetCounter(base::metrics::kOutageDrops,
                                    {{base::metrics::kGatewayLabel, record.ID}}),
          limits, [this](const Statement& s) { return attempt(s); },
          &base::metrics::GetGauge(base::metrics::kOutageRows,
                                   {{base::metrics::kGatewayLabel, record.ID}})) {}

void GroupCommit::Write(size_t pieces, const Planner& plan) {
    std::vector<Statement> pending;  // the next transaction
    for (size_t i = 0; i < pieces; ++i) {
        // With a bound of 100 and pieces of 60, 30 and 20 statements, the first two share a
        // transaction (90); the third would make 110, so the 90 go out first.
        auto planned = plan(i);
        // A batch tick is not split; messages fill a transaction up to the bound.
        if (pending.size() + planned.size() > groupRows_) submitGroup(pending);
        for (auto& s : planned) {
            if (s.kind == Statement::Kind::Bucket) {
                // A bucket statement looks up an existing row, so the rows planned before it must
                // be in the table first.
                submitGroup(pending);
                submit(std::move(s));
            } else if (groupRows_ == 1) {
                submit(std::move(s));
            } else {
                pending.push_back(std::move(s));
            }
        }
    }
    submitGroup(pending);
}

void GroupCommit::submitGroup(std::vector<Statement>& group) {
    if (group.size() <= 1) {
        if (!group.empty()) submit(std::move(group.front()));
        group.clear();
        return;
    }
    if (buffer_.KeepIfDown(group)) {
        group.clear();
        return;
    }
    // The changes only point into `group`, which must stay untouched until Apply returns.
    std::vector<sql::Change> changes;
    changes.reserve(group.size());
    for (const auto& s : group) {
        const bool upsert = s.kind == Statement::Kind::Upsert;
        changes.push_back({&s.row, upsert ? &s.conflict : nullptr, &s.assign});
    }
    const auto started = std::chrono::steady_clock::now();
    auto err = db_->Apply(table_, changes);
    duration_.Observe(std::chrono::steady_clock::now() - started);
    if (!err) {
        wrote(group.size());
    } else if (err->unreachable) {
        // As one by one: the first write fails and the others wait behind it.
        reportFailure(*err);
        // The whole group counts as one unreachable write, however many rows it has.
        buffer_.KeepAndRetry(group);
    } else {
        // The refused group itself is neither counted nor logged. If one row of 50 is bad, 49
        // count as written and one as failed; if the database goes away midway, submit keeps the
        // rest.
        for (auto& s : group) submit(std::move(s));
    }
    group.clear();
}

void GroupCommit::submit(Statement s) {
    if (buffer_.KeepIfDown({&s, 1})) return;
    if (attempt(s)) buffer_.KeepAndRetry({&s, 1});
}

// Also runs on the buffer's retry thread, possibly alongside Write. False covers both a written
// and a refused statement, as neither is to be tried again.
bool GroupCommit::attempt(const Statement& s) {
    const auto started = std::chrono::steady_clock::now();
    auto err = run(s);
    duration_.Observe(std::chrono::steady_clock::now() - started);
    if (!err) {
        wrote(1);
        return false;
    }
    reportFailure(*err);
    return err->unreachable;
}

std::string GroupCommit::masked(const std::string& text) const {
    // An empty password would match at every position and the loop would never end.
    if (password_.empty()) return text;
    std::string out = text;
    // The search resumes after the six asterisks, so a password that itself consists of asterisks
    // is not found again inside its own mask.
    for (size_t at = out.find(password_); at != std::string::npos;
         at = out.find(password_, at + 6)) {
        out.replace(at, password_.size(), "******");
    }
    return out;
}

void GroupCommit::wrote(size_t rows) {
    written_.Inc(rows);
    lastWrite_.Set(std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count());
}

std::string GroupCommit::LastError() const {
    std::lock_guard lock(errorMu_);
    return lastError_;
}

void GroupCommit::reportFailure(const sql::WriteError& err) {
    if (err.unreachable) {
        unreachable_.Inc();
    } else {
        failed_.Inc();
    }
    // Masked before both uses, the log line and LastError. The stored text is updated even when
    // the throttle holds the line back, and the lock is not held while logging.
    std::string text = masked(err.text());
    if (const uint64_t n = failures_.Add()) {
        base::logger::Errorf("{}: {} failed write(s) to table {}: {}", name_, n, table_, text);
    }
    std::lock_guard lock(errorMu_);
    lastError_ = std::move(text);
}

void GroupCommit::reportBucketFailure(base::metrics::Throttle& lines, const char* what,
                                      const sql::WriteError& err) {
    if (const uint64_t n = lines.Add()) {
        base::logger::Errorf("资产按时间更新:{}:{} (网关 {}, {} 次)", what, masked(err.text()),
                             recordName_, n);
    }
}

sql::WriteStatus GroupCommit::run(const Statement& s) {
    switch (s.kind) {
        case Statement::Kind::Insert:
            return db_->Insert(table_, s.row);
        case Statement::Kind::Upsert:
            return db_->Upsert(table_, s.row, s.conflict, s.assign);
        case Statement::Kind::Bucket:
            break;
    }
    std::optional<sql::Row> found;
    // A failed lookup returns here without a bucket line; attempt still reports it.
    if (auto err = db_->First(table_, s.conflict, s.bucket, found)) return err;
    if (found) {
        // Works on a copy because the statement is const and may be run again; the copy takes the
        // id of the row found, so the update hits that row.
        sql::Row row = s.row;
        row["id"] = (*found)["id"];
        auto err = db_->UpdateById(table_, row["id"], row);
        // An unreachable database gets no bucket line, as the statement is kept for a retry.
        if (err && !err->unreachable) reportBucketFailure(bucketUpdateLines_, "更新失败", *err);
        return err;
    }
    auto err = db_->Insert(table_, s.row);
    if (err && !err->unreachable) reportBucketFailure(bucketInsertLines_, "创建失败", *err);
    return err;
}

}  // namespace rowferry::forward
