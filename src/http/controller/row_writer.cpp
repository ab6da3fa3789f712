/*
 * Turns the text handed to a job into table writes. BuildColumns first maps tag IDs to columns;
 * Plan then decodes the text and fills rows through that map, asking for latest values when a row
 * has fewer or more columns than the record has tags. The finished rows become statements, which
 * Write runs one by one. Rows are keyed by asset in model mode, while in node mode the values of
 * all mapped assets share one row.
 */
#include "http/controller/row_writer.h"

#include <fmt/format.h>

#include "service/gateway/value.h"
#include "service/logger/logger.h"
#include "service/model/data_message.h"

namespace rowferry::http::controller {

namespace {

using service::model::DataMessage;
using Json = nlohmann::json;

// A JSON value as Go's %v prints it.
std::string FormatJson(const Json& j) {
    return service::gateway::FormatValue(service::gateway::Value::Borrow(j));
}

// In model mode the tags belong to the model, not to one asset, so they all sit under this single
// outer key; in node mode the outer key is the asset's uid.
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

}  // namespace

Columns BuildColumns(const model::Settings& s) {
    Columns c;
    const bool modelMode = s.DataType == "model";
    for (const auto& tag : s.Tags) {
        if (modelMode) {
            if (tag.Type == "deviceId") {
                c.gwDeviceField = tag.DestField;
            } else {
                // try_emplace keeps the first tag for an ID; a later tag with the same ID under
                // the same outer key is ignored.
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

// The initialisers after record_ read the member, as the parameter has been moved from. Members
// are initialised in declaration order, so record_ must stay declared before them.
Job::Job(model::Gateway record, std::shared_ptr<orm::Writer> db, Latest latest,
         service::metrics::Counter& received, service::metrics::Counter& written,
         service::metrics::Counter& failed)
    : record_(std::move(record)),
      columns_(BuildColumns(record_.Settings)),
      modelMode_(record_.Settings.DataType == "model"),
      update_(record_.Settings.SendType == "update"),
      db_(std::move(db)),
      latest_(std::move(latest)),
      received_(received),
      written_(written),
      failed_(failed) {}

void Job::Write(const std::string& data) {
    for (const auto& s : Plan(data)) {
        // A status that tests true carries an error. It is counted and the loop goes on, so one
        // failed row does not hold back the others.
        if (run(s)) {
            failed_.Inc();
        } else {
            written_.Inc();
        }
    }
}

std::vector<Statement> Job::Plan(const std::string& data) const {
    return record_.Settings.MessageType == "realData" ? perMessage(data) : batch(data);
}

Statement Job::finish(orm::Row row, const std::string& conflict) const {
    Statement s;
    if (update_) {
        s.kind = Statement::Kind::Upsert;
        s.conflict = conflict;
        // The columns are listed before id is added, so id is inserted but not reassigned. In node
        // mode a row with temp 20 becomes id 1, temp 20, assigning temp: each later upsert
        // conflicts on id 1 and rewrites that same row.
        for (const auto& [column, value] : row) s.assign.push_back(column);
        if (!modelMode_) row["id"] = 1;
    }
    s.row = std::move(row);
    return s;
}

std::vector<Statement> Job::perMessage(const std::string& data) const {
    DataMessage m;
    if (auto err = service::model::DecodeText(data, m)) {
        service::logger::Errorf("接收采集数据格式转换错误:{}", err->text());
        return {};
    }
    received_.Inc();
    if (service::logger::Enabled(service::logger::Level::Info)) {
        service::logger::Info(FormatMessage(m));
    }
    const size_t mappings = record_.Settings.Tags.size();
    orm::Row row;
    auto inner = columns_.gwSendTagMap.find(modelMode_ ? kModelKey : m.Uid);
    if (inner != columns_.gwSendTagMap.end()) {
        for (const auto& [tagId, value] : m.Fields) {
            auto tag = inner->second.find(tagId);
            // Booleans, nulls, arrays and objects are left out here, which leaves the row short
            // and so leads to the latest-value lookup below.
            if (tag != inner->second.end() && (value.is_number() || value.is_string())) {
                row[tag->second.DestField] = value;
            }
        }
    }
    if (modelMode_) {
        // Set before the count, because the deviceId tag is one of the mappings. With tags
        // deviceId, t1 and t2, a message carrying just t1 gives 2 columns against 3, so the latest
        // values are merged in; one carrying t1 and t2 needs no lookup.
        row[columns_.gwDeviceField] = m.Uid;
        if (row.size() != mappings) mergeModelLatest(record_, row, m.Uid, latest_);
        return {finish(std::move(row), columns_.gwDeviceField)};
    }
    if (row.size() != mappings) mergeNodeLatest(record_, row, columns_.gwSendTagMap, latest_);
    return {finish(std::move(row), "id")};
}

std::vector<Statement> Job::batch(const std::string& data) const {
    std::vector<RealTimeData> list;
    if (auto err = service::model::DecodeText(data, list)) {
        service::logger::Warnf("接收采集数据格式转换错误:{}", err->text());
        return {};
    }
    // Counts the values in the batch, not the batch as one, whereas perMessage adds one per
    // message.
    received_.Inc(list.size());
    if (service::logger::Enabled(service::logger::Level::Info)) {
        service::logger::Info(FormatList(list));
    }
    if (list.empty()) return {};
    const size_t mappings = record_.Settings.Tags.size();

    if (modelMode_) {
        const auto& inner = columns_.gwSendTagMap.find(kModelKey);
        // Rows by asset, in the order the assets first appear.
        std::vector<std::pair<std::string, orm::Row>> rows;
        // Holds positions rather than pointers, since rows may move its elements as it grows.
        // Items from A, B, A give rows A and B at 0 and 1, and the third item goes into row 0.
        std::map<std::string, size_t> at;
        for (const auto& item : list) {
            auto [pos, added] = at.try_emplace(item.Uid, rows.size());
            if (added) {
                orm::Row row;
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

    orm::Row row;
    // Items of different assets fill the same row; when two of them map to one column, the later
    // one in the list wins.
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
        // The same text is the search key and the stored column value, so a later batch that
        // yields an equal text finds this row and updates it instead of inserting another.
        s.bucket = MinuteText(latest_.now());
        row[bucketColumn] = s.bucket;
    }
    s.row = std::move(row);
    return {s};
}

service::Status Job::run(const Statement& s) {
    const std::string& table = record_.Settings.TableName;
    switch (s.kind) {
        case Statement::Kind::Insert:
            return db_->Insert(table, s.row);
        case Statement::Kind::Upsert:
            return db_->Upsert(table, s.row, s.conflict, s.assign);
        case Statement::Kind::Bucket:
            break;
    }
    // An error, no match and a match are three outcomes: the error returns at once, no match leads
    // to the insert, and a match lends its id to the update.
    auto found = db_->First(table, s.conflict, s.bucket);
    if (!found) return found.error();
    if (*found) {
        orm::Row row = s.row;
        row["id"] = (**found)["id"];
        auto err = db_->UpdateById(table, row["id"], row);
        if (err) service::logger::Errorf("资产按时间更新:更新失败:{}", err->text());
        return err;
    }
    auto err = db_->Insert(table, s.row);
    if (err) service::logger::Errorf("资产按时间更新:创建失败:{}", err->text());
    return err;
}

}  // namespace rowferry::http::controller
