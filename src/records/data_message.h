#pragma once
// The realtime data message: one set of values of one asset, as the platform
// publishes it on the broker and as the in-process hub hands it on.

#include <cstdint>
#include <map>
#include <string>

#include "records/decode.h"

namespace rowferry::records {

struct DataMessage {
    std::string ModelID;                   // "modelId"
    std::string NodeID;                    // "nodeId"
    std::map<std::string, Json> Fields;    // "fields": data point identifier to value
    std::string Uid;                       // "uid"
    int64_t Time = 0;                      // "time": milliseconds since 1970-01-01 UTC
    std::map<std::string, Json> InputMap;  // "inputMap": carried through unchanged
};

Status FromJSON(const Json& j, DataMessage& out);
Json ToJSON(const DataMessage& m);

}  // namespace rowferry::records
