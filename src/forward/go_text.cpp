/*
 * Builds one-line log text by filling fmt patterns that imitate Go's struct printing, where
 * doubled braces come out as single literal ones. FormatGateways relies on FormatSettings, which
 * relies on FormatTag for each column mapping, while JSON values and the float interval go through
 * the tmpl formatters. Nothing is kept between calls.
 */
#include "forward/go_text.h"

#include <fmt/format.h>

#include "template/print.h"

namespace rowferry::forward {

namespace {

std::string FormatTag(const records::ColumnMapping& t) {
    const records::ColumnSource& s = t.SrcField;
    return fmt::format(
        "{{SrcField:{{ID:{} Name:{} Type:{} Model:{{ID:{}}} Node:{{Uid:{}}}}} DestField:{} "
        "Type:{}}}",
        s.ID, s.Name, s.Type, s.Model.ID, s.Node.Uid, t.DestField, t.Type);
}

// The mask is literal text in the pattern and s.Password is not read, so even an empty password
// shows six asterisks. Arguments match their braces by position: a field added to the pattern
// needs its argument at the same place.
std::string FormatSettings(const records::GatewaySettings& s) {
    std::string tags;
    for (const auto& t : s.Tags) tags += (tags.empty() ? "" : " ") + FormatTag(t);
    return fmt::format(
        "{{Interval:{} Timeout:{} DriverName:{} Host:{} Port:{} Username:{} Password:****** "
        "DbName:{} Filepath:{} ServerName:{} Sql:{} TableName:{} DataType:{} Tags:[{}] "
        "Template:{} MessageType:{} SendType:{} UpdateInterval:{{Unit:{} Interval:{}}}}}",
        s.Interval, s.Timeout, s.DriverName, s.Host, s.Port, s.Username, s.DbName, s.Filepath,
        s.ServerName, s.Sql, s.TableName, s.DataType, tags, s.Template, s.MessageType, s.SendType,
        s.UpdateInterval.Unit, tmpl::FormatFloat(s.UpdateInterval.Interval));
}

}  // namespace

std::string FormatDataMessage(const records::DataMessage& m, bool fieldNames) {
    using tmpl::FormatJson;
    using Json = nlohmann::json;
    // The whole map is wrapped in one Json object, so that FormatJson prints keys and values
    // together.
    const std::string fields = FormatJson(Json(m.Fields));
    const std::string inputMap = FormatJson(Json(m.InputMap));
    if (fieldNames) {
        return fmt::format("{{ModelID:{} NodeID:{} Fields:{} Uid:{} Time:{} InputMap:{}}}",
                           m.ModelID, m.NodeID, fields, m.Uid, m.Time, inputMap);
    }
    return fmt::format("{{{} {} {} {} {} {}}}", m.ModelID, m.NodeID, fields, m.Uid, m.Time,
                       inputMap);
}

std::string FormatRealTimeData(const std::vector<records::RealTimeData>& list) {
    std::string out = "[";
    for (const auto& d : list) {
        // The opening bracket makes the size 1, so a larger size means an element precedes; an
        // empty list gives [].
        if (out.size() > 1) out += ' ';
        out += fmt::format("{{{} {} {} {}}}", d.TagId, d.Uid, d.Time, tmpl::FormatJson(d.Value));
    }
    return out + "]";
}

std::string FormatGateways(const std::vector<records::GatewayRecord>& records) {
    std::string out = "[";
    for (const auto& g : records) {
        if (out.size() > 1) out += ' ';
        out += fmt::format("{{ID:{} Name:{} Type:{} Settings:{}}}", g.ID, g.Name, g.Type,
                           FormatSettings(g.Settings));
    }
    return out + "]";
}

}  // namespace rowferry::forward
