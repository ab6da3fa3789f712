#pragma once
// The data as Go's fmt prints it, for the log lines that show what arrived: %v
// gives the values in braces, %+v names the fields too.

#include <string>
#include <vector>

#include "records/data_message.h"
#include "records/gateway_record.h"
#include "records/platform_data.h"

namespace rowferry::forward {

// %v: {m n map[t1:1] u 1797524060509 map[]}; with `fieldNames` (%+v):
// {ModelID:m NodeID:n Fields:map[t1:1] Uid:u Time:1797524060509 InputMap:map[]}.
std::string FormatDataMessage(const records::DataMessage& m, bool fieldNames);

// %v of a batch of latest values: [{t1 u 161495322912 1} {t2 u 161495322912 x}].
std::string FormatRealTimeData(const std::vector<records::RealTimeData>& list);

// %+v of gateway records, every password masked:
// [{ID:g1 Name:n Type:dbClient Settings:{Interval:0 ... Password:****** ...}}].
std::string FormatGateways(const std::vector<records::GatewayRecord>& records);

}  // namespace rowferry::forward
