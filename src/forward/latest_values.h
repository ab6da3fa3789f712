#pragma once
// Completing a row with the platform's latest values: columns that the data did
// not carry are asked of the platform in one request, "date" columns get the
// present local time as text.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/clock/clock.h"
#include "base/metrics/metrics.h"
#include "base/metrics/report.h"
#include "base/result.h"
#include "records/gateway_record.h"
#include "records/platform_data.h"
#include "sql/writer.h"

namespace rowferry::forward {

using records::RealTimeData;

// The column map of a job: outer key ("modelId" in model mode, the asset uid in
// node mode) to data point identifier to mapping.
using GwSendTagMap = std::map<std::string, std::map<std::string, records::ColumnMapping>>;

// "2021-03-05 14:07:09.123" in local time.
std::string DateText(std::chrono::system_clock::time_point t);
// "2021-03-05_14:07" in local time: the minute bucket of updated rows.
std::string MinuteText(std::chrono::system_clock::time_point t);

// Where the missing values of one job's rows come from.
struct Latest {
    // The platform's answer to a latest-value query (a list of {"uid", "tagId"}).
    std::function<base::Result<std::vector<RealTimeData>>(const nlohmann::json& query)> fetch;
    // The present time of "date" columns and minute buckets; tests set their own.
    std::shared_ptr<base::clock::Clock> clock;
    base::metrics::Counter* requests;
    base::metrics::Counter* failures;
    // The error lines of failed requests, shared by the copies of the source.
    std::shared_ptr<base::metrics::Throttle> failureLines =
        std::make_shared<base::metrics::Throttle>();

    // The latest values asked for on behalf of the record `recordName`; a
    // failed request gives none, and is reported at most once a second with
    // the count since the last line.
    std::vector<RealTimeData> GetLatest(const std::vector<records::GetLatestQuery>& q,
                                        const std::string& recordName) const;
};

// Completes the model-mode row of asset `uid`.
void mergeModelLatest(const records::GatewayRecord& record, sql::Row& insertData,
                      const std::string& uid, const Latest& latest);
// Completes a node-mode row.
void mergeNodeLatest(const records::GatewayRecord& record, sql::Row& insertData,
                     const GwSendTagMap& gwSendTagMap, const Latest& latest);

}  // namespace rowferry::forward
