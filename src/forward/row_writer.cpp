#include "forward/row_writer.h"

#include <fmt/format.h>

#include "base/config/config.h"
#include "base/logger/logger.h"
#include "base/metrics/metrics.h"
#include "records/data_message.h"
#include "template/print.h"

namespace rowferry::forward {

namespace {

using records::DataMessage;
using tmpl::FormatJson;
using Json = nlohmann::json;

constexpr const char* kModelKey = "modelId";

// The message as Go's %v prints it: its field values in braces.
std::string FormatMessage(const DataMessage& m) {
    return fmt::format("{{{} {} {} {} {} {}}}", m.ModelID, m.NodeID, FormatJson(Json(m.Fields)),
                       m.Uid, m.Time, FormatJson(Json(m.InputMap)));
}

std::string FormatList(const std::vector<RealTimeData>& list) {
    std::string out = "[";
    for (const auto& d : list) {
        if (out.size() > 1) out += ' ';
        out += fmt::format("{{{} {} {} {}}}", d.TagId, d.Uid, d.Time, FormatJson(d.Value));
    }
    return out + "]";
}

// About the memory a kept statement takes.
size_t Bytes(const Statement& s) {
    size_t n = sizeof(Statement) + s.conflict.size() + s.bucket.size();
    for (const auto& column : s.assign) n += sizeof(std::string) + column.size();
    for (const auto& [column, value] : s.row) {
        n += 64 + column.size();
        if (value.is_string()) {
            n += value.get_ref<const std::string&>().size();
        } else if (value.is_structured()) {
            n += value.dump(-1, ' ', false, Json::error_handler_t::replace).size();
        }
    }
    return n;
}

}  // namespace

OutageLimits OutageLimits::FromConfig() {
    const auto rows = base::config::GetInt("forward.outageRows");
    const auto bytes = base::config::GetInt("forward.outageBytes");
    return {static_cast<size_t>(std::max<int64_t>(rows, 0)),
            static_cast<size_t>(std::max<int64_t>(bytes, 0))};
}

Columns BuildColumns(const records::GatewaySettings& s) {
    Columns c;
    const bool modelMode = s.DataType == "model";
    for (const auto& tag : s.Tags) {
        if (modelMode) {
            if (tag.Type == "deviceId") {
                c.gwDeviceField = tag.DestField;
            } else {
                c.gwSendTagMap[kModelKey].try_emplace(tag.SrcField.ID, tag);
            }
        } else if (tag.Type == "updateInterval") {
            c.gwNodeupdateIntervalField = tag.DestField;
        } else {
            c.gwSendTagMap[tag.SrcField.Node.Uid].try_emplace(tag.SrcField.ID, tag);
        }
    }
    return c;
}

Job::Job(records::GatewayRecord record, std::shared_ptr<sql::Writer> db, Latest latest,
         base::metrics::Counter& received, base::metrics::Counter& written,
         base::metrics::Counter& failed, OutageLimits limits)
    : record_(std::move(record)),
      columns_(BuildColumns(record_.Settings)),
      modelMode_(record_.Settings.DataType == "model"),
      update_(record_.Settings.SendType == "update"),
      db_(std::move(db)),
      latest_(std::move(latest)),
      received_(received),
      written_(written),
      failed_(failed),
      unreachable_(base::metrics::GetCounter(base::metrics::kWritesUnreachable,
                                             {{base::metrics::kGatewayLabel, record_.ID}})),
      dropped_(base::metrics::GetCounter(base::metrics::kOutageDrops,
                                         {{base::metrics::kGatewayLabel, record_.ID}})),
      limits_(limits),
      groupRows_(
          static_cast<size_t>(std::max<int64_t>(base::config::GetInt("forward.groupRows"), 1))),
      use_(db_ ? db_->Use() : nullptr) {}

Job::~Job() {
    retry_.request_stop();
    if (retry_.joinable()) retry_.join();
    if (!buffer_.empty()) reportDrops(buffer_.size(), true);
}

void Job::Write(const std::string& data) {
    forward::Data d{data};
    Take({&d, 1});
}

void Job::Take(std::span<const forward::Data> group) {
    std::vector<Statement> pending;  // the next transaction
    for (const auto& d : group) {
        auto planned = plan(d);
        // A batch tick is not split; messages fill a transaction up to the bound.
        if (pending.size() + planned.size() > groupRows_) submitGroup(pending);
        for (auto& s : planned) {
            if (s.kind == Statement::Kind::Bucket) {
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

void Job::submitGroup(std::vector<Statement>& group) {
    if (group.size() <= 1) {
        if (!group.empty()) submit(std::move(group.front()));
        group.clear();
        return;
    }
    {
        std::lock_guard lock(mu_);
        if (outage_) {
            for (auto& s : group) keep(std::move(s), false);
            group.clear();
            return;
        }
    }
    std::vector<sql::Change> changes;
    changes.reserve(group.size());
    for (const auto& s : group) {
        const bool upsert = s.kind == Statement::Kind::Upsert;
        changes.push_back({&s.row, upsert ? &s.conflict : nullptr, &s.assign});
    }
    auto err = db_->Apply(record_.Settings.TableName, changes);
    if (!err) {
        written_.Inc(group.size());
    } else if (err->unreachable) {
        // As one by one: the first write fails and the others wait behind it.
        reportFailure(*err);
        std::lock_guard lock(mu_);
        for (auto& s : group) keep(std::move(s), false);
        startOutage();
    } else {
        for (auto& s : group) submit(std::move(s));
    }
    group.clear();
}

void Job::submit(Statement s) {
    {
        std::lock_guard lock(mu_);
        if (outage_) {
            keep(std::move(s), false);
            return;
        }
    }
    if (!attempt(s)) return;
    std::lock_guard lock(mu_);
    keep(std::move(s), false);
    startOutage();
}

void Job::startOutage() {
    if (!outage_) {
        outage_ = true;
        nextProbe_ = SteadyClock::now() + kProbeEvery;
        if (!retry_.joinable()) {
            retry_ = std::jthread([this](std::stop_token stop) {
                base::metrics::Guarded("outage retry", [&] { retryLoop(stop); });
            });
        }
        wake_.notify_all();
    }
}

bool Job::attempt(const Statement& s) {
    auto err = run(s);
    if (!err) {
        written_.Inc();
        return false;
    }
    reportFailure(*err);
    return err->unreachable;
}

void Job::keep(Statement s, bool front) {
    const size_t bytes = Bytes(s);
    if (front) {
        buffer_.push_front({std::move(s), bytes});
    } else {
        buffer_.push_back({std::move(s), bytes});
    }
    bufferBytes_ += bytes;
    uint64_t dropped = 0;
    while (!buffer_.empty() && (buffer_.size() > limits_.rows || bufferBytes_ > limits_.bytes)) {
        bufferBytes_ -= buffer_.front().bytes;
        buffer_.pop_front();
        ++dropped;
    }
    if (dropped > 0) reportDrops(dropped, false);
}

void Job::drain(SteadyClock::time_point deadline, std::stop_token stop) {
    for (;;) {
        Kept k;
        {
            std::lock_guard lock(mu_);
            if (buffer_.empty()) outage_ = false;
            if (buffer_.empty() || SteadyClock::now() >= deadline || stop.stop_requested()) {
                draining_ = false;
                wake_.notify_all();
                return;
            }
            k = std::move(buffer_.front());
            buffer_.pop_front();
            bufferBytes_ -= k.bytes;
        }
        if (!attempt(k.s)) continue;
        std::lock_guard lock(mu_);
        keep(std::move(k.s), true);
        nextProbe_ = SteadyClock::now() + kProbeEvery;
        draining_ = false;
        wake_.notify_all();
        return;
    }
}

void Job::retryLoop(std::stop_token stop) {
    std::unique_lock lock(mu_);
    while (!stop.stop_requested()) {
        if (!outage_ || draining_) {
            wake_.wait(lock, stop, [&] { return outage_ && !draining_; });
            continue;
        }
        if (SteadyClock::now() < nextProbe_) {
            const auto until = nextProbe_;
            wake_.wait_until(lock, stop, until, [&] { return nextProbe_ != until || draining_; });
            continue;
        }
        draining_ = true;
        lock.unlock();
        drain(SteadyClock::time_point::max(), stop);
        lock.lock();
    }
}

size_t Job::Flush(SteadyClock::time_point deadline) {
    std::unique_lock lock(mu_);
    for (;;) {
        wake_.wait_until(lock, deadline, [&] { return !draining_; });
        if (buffer_.empty()) return 0;
        if (draining_ || SteadyClock::now() >= deadline) break;
        draining_ = true;
        lock.unlock();
        drain(deadline);
        lock.lock();
        if (buffer_.empty()) return 0;
        // Unreachable again: the next try after the usual pause.
        const auto until = std::min(nextProbe_, deadline);
        wake_.wait_until(lock, until, [&] { return SteadyClock::now() >= until; });
    }
    const size_t n = buffer_.size();
    buffer_.clear();
    bufferBytes_ = 0;
    outage_ = false;
    reportDrops(n, true);
    return n;
}

std::string Job::name() const {
    return fmt::format("gateway {} ({})", record_.Name, record_.ID);
}

std::string Job::masked(const std::string& text) const {
    const std::string& password = record_.Settings.Password;
    if (password.empty()) return text;
    std::string out = text;
    for (size_t at = out.find(password); at != std::string::npos; at = out.find(password, at + 6)) {
        out.replace(at, password.size(), "******");
    }
    return out;
}

void Job::reportFailure(const sql::WriteError& err) {
    if (err.unreachable) {
        unreachable_.Inc();
    } else {
        failed_.Inc();
    }
    if (const uint64_t n = failures_.Add()) {
        base::logger::Errorf("{}: {} failed write(s) to table {}: {}", name(), n,
                             record_.Settings.TableName, masked(err.text()));
    }
}

void Job::reportDrops(uint64_t n, bool stopping) {
    dropped_.Inc(n);
    if (stopping) {
        base::logger::Warnf(
            "{}: dropped {} kept row(s) of table {} that the database did not take before "
            "stop",
            name(), n, record_.Settings.TableName);
    } else if (const uint64_t due = drops_.Add(n)) {
        base::logger::Warnf("{}: database unreachable, dropped {} oldest kept row(s) of table {}",
                            name(), due, record_.Settings.TableName);
    }
}

std::vector<Statement> Job::Plan(const std::string& data) const {
    return plan(forward::Data{data});
}

std::vector<Statement> Job::plan(const forward::Data& data) const {
    if (data.message != nullptr) return perMessage(*data.message);
    if (data.list != nullptr) return batch(*data.list);
    if (record_.Settings.MessageType == "realData") {
        DataMessage m;
        if (auto err = records::DecodeText(data.text, m)) {
            base::logger::Errorf("接收采集数据格式转换错误:{}", err->text());
            return {};
        }
        return perMessage(m);
    }
    std::vector<RealTimeData> list;
    if (auto err = records::DecodeText(data.text, list)) {
        base::logger::Warnf("接收采集数据格式转换错误:{}", err->text());
        return {};
    }
    return batch(list);
}

Statement Job::finish(sql::Row row, const std::string& conflict) const {
    Statement s;
    if (update_) {
        s.kind = Statement::Kind::Upsert;
        s.conflict = conflict;
        for (const auto& [column, value] : row) s.assign.push_back(column);
        if (!modelMode_) row["id"] = 1;
    }
    s.row = std::move(row);
    return s;
}

std::vector<Statement> Job::perMessage(const DataMessage& m) const {
    received_.Inc();
    if (base::logger::Enabled(base::logger::Level::Info)) {
        base::logger::Info(FormatMessage(m));
    }
    const size_t mappings = record_.Settings.Tags.size();
    sql::Row row;
    auto inner = columns_.gwSendTagMap.find(modelMode_ ? kModelKey : m.Uid);
    if (inner != columns_.gwSendTagMap.end()) {
        for (const auto& [tagId, value] : m.Fields) {
            auto tag = inner->second.find(tagId);
            if (tag != inner->second.end() && (value.is_number() || value.is_string())) {
                row[tag->second.DestField] = value;
            }
        }
    }
    if (modelMode_) {
        row[columns_.gwDeviceField] = m.Uid;
        if (row.size() != mappings) mergeModelLatest(record_, row, m.Uid, latest_);
        return {finish(std::move(row), columns_.gwDeviceField)};
    }
    if (row.size() != mappings) mergeNodeLatest(record_, row, columns_.gwSendTagMap, latest_);
    return {finish(std::move(row), "id")};
}

std::vector<Statement> Job::batch(const std::vector<RealTimeData>& list) const {
    received_.Inc(list.size());
    if (base::logger::Enabled(base::logger::Level::Info)) {
        base::logger::Info(FormatList(list));
    }
    if (list.empty()) return {};
    const size_t mappings = record_.Settings.Tags.size();

    if (modelMode_) {
        const auto& inner = columns_.gwSendTagMap.find(kModelKey);
        // Rows by asset, in the order the assets first appear.
        std::vector<std::pair<std::string, sql::Row>> rows;
        std::map<std::string, size_t> at;
        for (const auto& item : list) {
            auto [pos, added] = at.try_emplace(item.Uid, rows.size());
            if (added) {
                sql::Row row;
                row[columns_.gwDeviceField] = item.Uid;
                rows.emplace_back(item.Uid, std::move(row));
            }
            if (inner == columns_.gwSendTagMap.end()) continue;
            auto tag = inner->second.find(item.TagId);
            if (tag != inner->second.end())
                rows[pos->second].second[tag->second.DestField] = item.Value;
        }
        std::vector<Statement> out;
        for (auto& [uid, row] : rows) {
            if (row.size() != mappings) mergeModelLatest(record_, row, uid, latest_);
            out.push_back(finish(std::move(row), columns_.gwDeviceField));
        }
        return out;
    }

    sql::Row row;
    for (const auto& item : list) {
        auto outer = columns_.gwSendTagMap.find(item.Uid);
        if (outer == columns_.gwSendTagMap.end()) continue;
        auto tag = outer->second.find(item.TagId);
        if (tag != outer->second.end()) row[tag->second.DestField] = item.Value;
    }
    if (row.size() != mappings) mergeNodeLatest(record_, row, columns_.gwSendTagMap, latest_);
    const std::string& bucketColumn = columns_.gwNodeupdateIntervalField;
    if (!update_ || bucketColumn.empty()) return {finish(std::move(row), "id")};

    Statement s;
    s.kind = Statement::Kind::Bucket;
    s.conflict = bucketColumn;
    if (record_.Settings.UpdateInterval.Unit == "min") {
        s.bucket = MinuteText(latest_.clock->Now());
        row[bucketColumn] = s.bucket;
    }
    s.row = std::move(row);
    return {s};
}

sql::WriteStatus Job::run(const Statement& s) {
    const std::string& table = record_.Settings.TableName;
    switch (s.kind) {
        case Statement::Kind::Insert:
            return db_->Insert(table, s.row);
        case Statement::Kind::Upsert:
            return db_->Upsert(table, s.row, s.conflict, s.assign);
        case Statement::Kind::Bucket:
            break;
    }
    std::optional<sql::Row> found;
    if (auto err = db_->First(table, s.conflict, s.bucket, found)) return err;
    if (found) {
        sql::Row row = s.row;
        row["id"] = (*found)["id"];
        auto err = db_->UpdateById(table, row["id"], row);
        if (err && !err->unreachable) {
            base::logger::Errorf("资产按时间更新:更新失败:{}", masked(err->text()));
        }
        return err;
    }
    auto err = db_->Insert(table, s.row);
    if (err && !err->unreachable) {
        base::logger::Errorf("资产按时间更新:创建失败:{}", masked(err->text()));
    }
    return err;
}

}  // namespace rowferry::forward
