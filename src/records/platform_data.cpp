/*
 * Reads latest values and history results with FieldReader and writes latest values; a QueryData
 * decode descends through Results and Series by way of DecodeValue.
 */
#include "records/platform_data.h"

namespace rowferry::records {

Status FromJSON(const Json& j, RealTimeData& out) {
    return FieldReader(j, "RealTimeData")("tagId", out.TagId)("uid", out.Uid)("time", out.Time)(
               "value", out.Value)
        .status();
}

Status FromJSON(const Json& j, Series& out) {
    // A null cell stays in its row as null JSON, so cells keep their place against Columns.
    return FieldReader(j, "Series")("name", out.Name)("columns", out.Columns)("values", out.Values)
        .status();
}

Status FromJSON(const Json& j, Results& out) {
    return FieldReader(j, "Results")("series", out.Series).status();
}

Status FromJSON(const Json& j, QueryData& out) {
    return FieldReader(j, "QueryData")("results", out.Results).status();
}

void to_json(Json& j, const RealTimeData& v) {
    j = Json{{"tagId", v.TagId}, {"uid", v.Uid}, {"time", v.Time}, {"value", v.Value}};
}

}  // namespace rowferry::records
