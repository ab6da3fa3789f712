/*
 * Turns incoming data into statements without running them. Plan passes data on, decoding text
 * first, to perMessage, which makes one statement, or to batch, which makes one per asset in model
 * mode and a single one in node mode. Both look data points up in the column map and call the
 * latest-value merge when the row's column count differs from the record's tag count. finish then
 * makes an insert or an upsert, while batch builds time-bucket updates itself. Settings and column
 * map are fixed at construction and shared by all calls.
 */
#include "forward/row_mapping.h"

#include <fmt/format.h>

#include <map>

#include "base/logger/logger.h"
#include "forward/go_text.h"
#include "records/data_message.h"

namespace rowferry::forward {

namespace {

using records::DataMessage;

constexpr const char* kModelKey = "modelId";
// The key as a std::string, which the map's find takes, so that lookups need not build one each
// time.
const std::string kModelKeyText = kModelKey;

}  // namespace

Columns BuildColumns(const records::GatewaySettings& s) {
    Columns columns;
    const bool modelMode = s.DataType == "model";
    for (const auto& tag : s.Tags) {
        if (modelMode) {
            if (tag.Type == "deviceId") {
                columns.gwDeviceField = tag.DestField;
            } else {
                // try_emplace keeps the first mapping when two tags name the same data point.
                columns.gwSendTagMap[kModelKey].try_emplace(tag.SrcField.ID, tag);
            }
        } else if (tag.Type == "updateInterval") {
            // This column takes a time bucket and no data point, so it stays out of the map.
            columns.gwNodeupdateIntervalField = tag.DestField;
        } else {
            columns.gwSendTagMap[tag.SrcField.Node.Uid].try_emplace(tag.SrcField.ID, tag);
        }
    }
    return columns;
}

bool Columns::Maps(const std::string& uid, const std::string& tagId) const {
    // Columns does not know its mode, so both outer keys are tried. In model mode the uid finds
    // nothing and "modelId" matches whatever the asset.
    for (const std::string* key : {&uid, &kModelKeyText}) {
        auto inner = gwSendTagMap.find(*key);
        if (inner != gwSendTagMap.end() && inner->second.count(tagId) > 0) return true;
    }
    return false;
}

RowMapping::RowMapping(records::GatewayRecord record, Latest latest,
                       base::metrics::Counter& received)
    : record_(std::move(record)),
      columns_(BuildColumns(record_.Settings)),
      modelMode_(record_.Settings.DataType == "model"),
      update_(record_.Settings.SendType == "update"),
      latest_(std::move(latest)),
      received_(received),
      undecodable_(base::metrics::GetCounter(base::metrics::kUndecodableMessages,
                                             {{base::metrics::kGatewayLabel, record_.ID}})) {}

void RowMapping::skipUndecodable(const std::string& why, bool realData) const {
    undecodable_.Inc();
    // Zero means that no line is due yet; the message has been counted all the same.
    const uint64_t due = undecodableLines_.Add();
    if (due == 0) return;
    const std::string line =
        fmt::format("接收采集数据格式转换错误:{} (网关 {}, {} 次)", why, record_.Name, due);
    if (realData) {
        base::logger::Error(line);
    } else {
        base::logger::Warn(line);
    }
}

std::vector<Statement> RowMapping::Plan(const forward::Data& data) const {
    // Data that arrives decoded is used directly. Only text is decoded here, and the record's
    // message type decides as what.
    if (data.message != nullptr) return perMessage(*data.message);
    if (data.list != nullptr) return batch(*data.list);
    if (record_.Settings.MessageType == "realData") {
        DataMessage m;
        if (auto err = records::DecodeDataMessage(data.text, m)) {
            skipUndecodable(err->text(), true);
            return {};
        }
        return perMessage(m);
    }
    std::vector<RealTimeData> list;
    if (auto err = records::DecodeText(data.text, list)) {
        skipUndecodable(err->text(), false);
        return {};
    }
    return batch(list);
}

Statement RowMapping::finish(sql::Row row, const std::string& conflict) const {
    Statement s;
    if (update_) {
        s.kind = Statement::Kind::Upsert;
        s.conflict = conflict;
        // Collected before "id" is added, so an upsert never assigns the id. In node mode the
        // fixed id 1 makes every upsert meet the same row: {temp: 21} is written as {id: 1, temp:
        // 21}, assigning only temp.
        for (const auto& [column, value] : row) s.assign.push_back(column);
        if (!modelMode_) row["id"] = 1;
    }
    s.row = std::move(row);
    return s;
}

std::vector<Statement> RowMapping::perMessage(const DataMessage& m) const {
    received_.Inc();
    if (base::logger::Enabled(base::logger::Level::Debug)) {
        base::logger::Debug(FormatDataMessage(m, false));
    }
    const size_t mappings = record_.Settings.Tags.size();
    sql::Row row;
    // Both texts as they are: no copy of the uid per message.
    auto inner = columns_.gwSendTagMap.find(modelMode_ ? kModelKeyText : m.Uid);
    if (inner != columns_.gwSendTagMap.end()) {
        for (const auto& [tagId, value] : m.Fields) {
            auto tag = inner->second.find(tagId);
            // A value of another kind leaves its column missing, so the latest-value merge below
            // asks for it.
            if (tag != inner->second.end() && (value.is_number() || value.is_string())) {
                row[tag->second.DestField] = value;
            }
        }
    }
    if (modelMode_) {
        // Set before the count is compared, because the device column has a tag of its own. With
        // tags for device, temp and hum, a message carrying only temp gives 2 columns against 3,
        // and the merge asks for hum.
        row[columns_.gwDeviceField] = m.Uid;
        if (row.size() != mappings) mergeModelLatest(record_, row, m.Uid, latest_);
        return {finish(std::move(row), columns_.gwDeviceField)};
    }
    if (row.size() != mappings) mergeNodeLatest(record_, row, columns_.gwSendTagMap, latest_);
    return {finish(std::move(row), "id")};
}

std::vector<Statement> RowMapping::batch(const std::vector<RealTimeData>& list) const {
    received_.Inc(list.size());
    if (base::logger::Enabled(base::logger::Level::Debug)) {
        base::logger::Debug(FormatRealTimeData(list));
    }
    // An empty batch gives no statement and sends no latest-value request.
    if (list.empty()) return {};
    const size_t mappings = record_.Settings.Tags.size();

    if (modelMode_) {
        const auto& inner = columns_.gwSendTagMap.find(kModelKeyText);
        // Rows by asset, in the order the assets first appear.
        std::vector<std::pair<std::string, sql::Row>> rows;
        std::map<std::string, size_t> at;
        for (const auto& item : list) {
            // Maps the uid to an index, which stays valid when rows grows. For items of A, B, A
            // the indexes are 0, 1 and again 0, so the third item lands in A's row.
            auto [pos, added] = at.try_emplace(item.Uid, rows.size());
            if (added) {
                sql::Row row;
                row[columns_.gwDeviceField] = item.Uid;
                rows.emplace_back(item.Uid, std::move(row));
            }
            // Without mapped data points the asset still gets a row with its device column.
            if (inner == columns_.gwSendTagMap.end()) continue;
            auto tag = inner->second.find(item.TagId);
            if (tag != inner->second.end())
                rows[pos->second].second[tag->second.DestField] = item.Value;
        }
        std::vector<Statement> out;
        for (auto& [uid, row] : rows) {
            // Each incomplete row sends a request of its own, so a batch can cost as many requests
            // as it has assets.
            if (row.size() != mappings) mergeModelLatest(record_, row, uid, latest_);
            out.push_back(finish(std::move(row), columns_.gwDeviceField));
        }
        return out;
    }

    // In node mode the tags name their assets, so values of different assets share one row. A
    // later value for the same column replaces the earlier one.
    sql::Row row;
    for (const auto& item : list) {
        auto outer = columns_.gwSendTagMap.find(item.Uid);
        if (outer == columns_.gwSendTagMap.end()) continue;
        auto tag = outer->second.find(item.TagId);
        if (tag != outer->second.end()) row[tag->second.DestField] = item.Value;
    }
    if (row.size() != mappings) mergeNodeLatest(record_, row, columns_.gwSendTagMap, latest_);
    const std::string& bucketColumn = columns_.gwNodeupdateIntervalField;
    // A bucket update needs both the update send type and a bucket column; otherwise the row is
    // finished as in perMessage.
    if (!update_ || bucketColumn.empty()) return {finish(std::move(row), "id")};

    Statement s;
    s.kind = Statement::Kind::Bucket;
    s.conflict = bucketColumn;
    if (record_.Settings.UpdateInterval.Unit == "min") {
        s.bucket = MinuteText(latest_.clock->Now());
        // The row carries the bucket too, so that an insert stores the text by which later batches
        // find it. Batches at 14:07:09 and 14:07:58 share the bucket ending in 14:07; one at
        // 14:08:00 starts the next.
        row[bucketColumn] = s.bucket;
    }
    s.row = std::move(row);
    return {s};
}

}  // namespace rowferry::forward
