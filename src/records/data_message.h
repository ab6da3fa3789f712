#pragma once
// The realtime data message: one set of values of one asset, as the platform
// publishes it on the broker and as the in-process hub hands it on.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "records/decode.h"

namespace rowferry::records {

struct DataMessage {
    std::string ModelID;                   // "modelId"
    std::string NodeID;                    // "nodeId"
    std::map<std::string, Json> Fields;    // "fields": data point identifier to value
    std::string Uid;                       // "uid"
    int64_t Time = 0;                      // "time": milliseconds since 1970-01-01 UTC
    std::map<std::string, Json> InputMap;  // "inputMap": carried through unchanged

    bool operator==(const DataMessage&) const = default;
};

Status FromJSON(const Json& j, DataMessage& out);
Json ToJSON(const DataMessage& m);

// Decodes the message `text` into `out` with DecodeText's outcome, the same
// message or the same error text, without building the whole document first:
// one pass over the text on a parser kept per thread fills the message's
// fields and skips (checking them) the members it does not read. Text that
// this pass does not take as it stands (invalid JSON, a member of the wrong
// kind, a number outside what it reads exactly, a long text) goes to
// DecodeText, which gives the error or the result.
Status DecodeDataMessage(std::string_view text, DataMessage& out);

}  // namespace rowferry::records
