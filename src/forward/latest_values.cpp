/*
 * Completes rows that lack columns, with the local time as text or with values fetched from the
 * platform. Both merge functions work in two passes: the first walks the record's tags, fills
 * missing time columns at once and gathers a query for the other gaps; the second sends that query
 * through Latest::GetLatest and stores the usable answers. A failed request yields an empty
 * answer, so the row simply stays without those columns.
 */
#include "forward/latest_values.h"

#include <fmt/format.h>

#include <ctime>

#include "base/logger/logger.h"

namespace rowferry::forward {

namespace {

std::tm Local(std::chrono::system_clock::time_point t) {
    const std::time_t secs = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    // localtime_r fills the caller's own tm, so threads formatting times at once do not share
    // localtime's static buffer.
    localtime_r(&secs, &tm);
    return tm;
}

// Numbers and texts are taken; values of any other kind are left out.
bool Kept(const nlohmann::json& v) {
    return v.is_number() || v.is_string();
}

}  // namespace

std::string DateText(std::chrono::system_clock::time_point t) {
    const std::tm tm = Local(t);
    // The remainder takes the sign of the count: for a time before 1970 it can be -1, which is
    // printed as 999.
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count() % 1000;
    // tm_year counts from 1900 and tm_mon from 0, so 121 and 2 print as 2021-03.
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:03}", tm.tm_year + 1900,
                       tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                       ms < 0 ? ms + 1000 : ms);
}

std::string MinuteText(std::chrono::system_clock::time_point t) {
    const std::tm tm = Local(t);
    return fmt::format("{:04}-{:02}-{:02}_{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                       tm.tm_mday, tm.tm_hour, tm.tm_min);
}

std::vector<RealTimeData> Latest::GetLatest(const std::vector<records::GetLatestQuery>& q,
                                            const std::string& recordName) const {
    // Counted before the fetch, so that failed requests are among the requests too.
    requests->Inc();
    auto answer = fetch(nlohmann::json(q));
    if (!answer) {
        failures->Inc();
        // Add gives 0 while no line is due; the failure itself is already counted above.
        if (const uint64_t n = failureLines->Add()) {
            base::logger::Errorf("查找资产最新数值错误:{} (网关 {}, {} 次)", answer.error().text(),
                                 recordName, n);
        }
        return {};
    }
    return std::move(*answer);
}

void mergeModelLatest(const records::GatewayRecord& record, sql::Row& insertData,
                      const std::string& uid, const Latest& latest) {
    std::vector<records::GetLatestQuery> query;
    // The pointers refer into record.Settings.Tags, which must stay unchanged until the answers
    // are merged.
    std::map<std::string, const records::ColumnMapping*> modelTagMap;
    for (const auto& tag : record.Settings.Tags) {
        if (insertData.contains(tag.DestField)) continue;
        if (tag.SrcField.Type == "date") {
            insertData[tag.DestField] = DateText(latest.clock->Now());
        } else if (tag.SrcField.Type != "deviceId") {
            query.push_back({uid, tag.SrcField.ID});
            modelTagMap[tag.SrcField.ID] = &tag;
        }
    }
    for (const auto& item : latest.GetLatest(query, record.Name)) {
        // The tag id alone finds the mapping, since every entry of this query asks for the same
        // uid.
        auto it = modelTagMap.find(item.TagId);
        if (it != modelTagMap.end() && Kept(item.Value)) {
            insertData[it->second->DestField] = item.Value;
        }
    }
}

void mergeNodeLatest(const records::GatewayRecord& record, sql::Row& insertData,
                     const GwSendTagMap& gwSendTagMap, const Latest& latest) {
    std::vector<records::GetLatestQuery> query;
    for (const auto& tag : record.Settings.Tags) {
        if (insertData.contains(tag.DestField)) continue;
        if (tag.SrcField.Type == "date") {
            insertData[tag.DestField] = DateText(latest.clock->Now());
        } else {
            query.push_back({tag.SrcField.Node.Uid, tag.SrcField.ID});
        }
    }
    for (const auto& item : latest.GetLatest(query, record.Name)) {
        // Several assets can share a tag id here, so the answer is matched by uid first and then
        // by tag id.
        auto outer = gwSendTagMap.find(item.Uid);
        if (outer == gwSendTagMap.end()) continue;
        auto inner = outer->second.find(item.TagId);
        if (inner != outer->second.end() && Kept(item.Value)) {
            insertData[inner->second.DestField] = item.Value;
        }
    }
}

}  // namespace rowferry::forward
