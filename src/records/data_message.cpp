#include "records/data_message.h"

namespace rowferry::records {

Status FromJSON(const Json& j, DataMessage& out) {
    return FieldReader(j, "DataMessage")("modelId", out.ModelID)("nodeId", out.NodeID)(
               "fields", out.Fields)("uid", out.Uid)("time", out.Time)("inputMap", out.InputMap)
        .status();
}

Json ToJSON(const DataMessage& m) {
    return Json{{"modelId", m.ModelID}, {"nodeId", m.NodeID}, {"fields", m.Fields},
                {"uid", m.Uid},         {"time", m.Time},     {"inputMap", m.InputMap}};
}

}  // namespace rowferry::records
