#pragma once
// Records of the platform's data: latest values and history query results.

#include <cstdint>
#include <string>
#include <vector>

#include "records/decode.h"

namespace rowferry::records {

// One value of one data point of one asset.
struct RealTimeData {
    std::string TagId;
    std::string Uid;
    int64_t Time = 0;
    Json Value;  // numbers in their JSON form: 64-bit integers or floating point
};

// One series of rows of a history query, each row in the order of Columns.
struct Series {
    std::string Name;
    std::vector<std::string> Columns;
    std::vector<std::vector<Json>> Values;
};

// The result of one statement of a history query.
struct Results {
    std::vector<records::Series> Series;
};

// The result of a history query.
struct QueryData {
    std::vector<records::Results> Results;
};

Status FromJSON(const Json& j, RealTimeData& out);
Status FromJSON(const Json& j, Series& out);
Status FromJSON(const Json& j, Results& out);
Status FromJSON(const Json& j, QueryData& out);

void to_json(Json& j, const RealTimeData& v);

}  // namespace rowferry::records
