/*
 * Turns the gateway records into JSON and back, with the keys spelled out in both directions. A
 * FromJSON chains its reads on one FieldReader; nested records and lists go through DecodeValue,
 * which comes back to the overloads here, so one call on a GatewayRecord descends through settings
 * and tags to the model and node. The to_json overloads nest the same way through nlohmann. A
 * failed decode leaves the fields read before it filled.
 */
#include "records/gateway_record.h"

namespace rowferry::records {

using records::FieldReader;

Status FromJSON(const Json& j, ModelRef& out) {
    // Copied whole so that members not read here are still there for to_json to write back.
    out.raw = j;
    return FieldReader(j, "Model")("id", out.ID).status();
}

Status FromJSON(const Json& j, AssetRef& out) {
    out.raw = j;
    return FieldReader(j, "Node")("uid", out.Uid).status();
}

Status FromJSON(const Json& j, ColumnSource& out) {
    // A name given as the number 5 fails with "cannot decode number 5 into field Tag.name of type
    // string".
    return FieldReader(j, "Tag")("id", out.ID)("name", out.Name)("type", out.Type)(
               "model", out.Model)("node", out.Node)
        .status();
}

Status FromJSON(const Json& j, ColumnMapping& out) {
    return FieldReader(j, "GWTag")("srcField", out.SrcField)("destField", out.DestField)("type",
                                                                                         out.Type)
        .status();
}

Status FromJSON(const Json& j, BucketInterval& out) {
    return FieldReader(j, "UpdateInterval")("unit", out.Unit)("interval", out.Interval).status();
}

Status FromJSON(const Json& j, GatewaySettings& out) {
    // Interval, timeout and port take whole numbers, also written as 5.0; 5.5 fails. An error
    // inside a tags entry names the inner record, as in GWTag.destField, without the list index,
    // since the nested reader starts its own path.
    return FieldReader(j, "Settings")("interval", out.Interval)("timeout", out.Timeout)(
               "driverName", out.DriverName)("host", out.Host)("port", out.Port)(
               "username", out.Username)("password", out.Password)("dbName", out.DbName)(
               "filepath", out.Filepath)("serverName", out.ServerName)("sql", out.Sql)(
               "tableName", out.TableName)("dataType", out.DataType)("tags", out.Tags)(
               "template", out.Template)("messageType", out.MessageType)("sendType", out.SendType)(
               "updateInterval", out.UpdateInterval)
        .status();
}

Status FromJSON(const Json& j, GatewayRecord& out) {
    return FieldReader(j, "Gateway")("id", out.ID)("name", out.Name)("type", out.Type)("settings",
                                                                                       out.Settings)
        .status();
}

Status FromJSON(const Json& j, GetLatestQuery& out) {
    return FieldReader(j, "GetLatestQuery")("uid", out.Uid)("tagId", out.TagId).status();
}

Status FromJSON(const Json& j, Message& out) {
    return FieldReader(j, "Message")("message", out.Message).status();
}

// A platform record is written back as it came, with its identifier in place.
void to_json(Json& j, const ModelRef& v) {
    // A record built in code has a null raw, so writing starts from an empty object.
    j = v.raw.is_object() ? v.raw : Json::object();
    // Set last so that the field wins over raw. A record read from {"ID": "m1"} is written with
    // both "ID" and "id".
    j["id"] = v.ID;
}

void to_json(Json& j, const AssetRef& v) {
    j = v.raw.is_object() ? v.raw : Json::object();
    j["uid"] = v.Uid;
}

void to_json(Json& j, const ColumnSource& v) {
    j = Json{
        {"id", v.ID}, {"name", v.Name}, {"type", v.Type}, {"model", v.Model}, {"node", v.Node}};
}

void to_json(Json& j, const ColumnMapping& v) {
    j = Json{{"srcField", v.SrcField}, {"destField", v.DestField}, {"type", v.Type}};
}

void to_json(Json& j, const BucketInterval& v) {
    j = Json{{"unit", v.Unit}, {"interval", v.Interval}};
}

void to_json(Json& j, const GatewaySettings& v) {
    j = Json{{"interval", v.Interval},
             {"timeout", v.Timeout},
             {"driverName", v.DriverName},
             {"host", v.Host},
             {"port", v.Port},
             {"username", v.Username},
             {"password", v.Password},
             {"dbName", v.DbName},
             {"filepath", v.Filepath},
             {"serverName", v.ServerName},
             {"sql", v.Sql},
             {"tableName", v.TableName},
             {"dataType", v.DataType},
             {"tags", v.Tags},
             {"template", v.Template},
             {"messageType", v.MessageType},
             {"sendType", v.SendType},
             {"updateInterval", v.UpdateInterval}};
}

void to_json(Json& j, const GatewayRecord& v) {
    j = Json{{"id", v.ID}, {"name", v.Name}, {"type", v.Type}, {"settings", v.Settings}};
}

void to_json(Json& j, const GetLatestQuery& v) {
    j = Json{{"uid", v.Uid}, {"tagId", v.TagId}};
}

void to_json(Json& j, const Message& v) {
    // One pair in double braces gives an object; with single braces nlohmann would build a
    // two-element array.
    j = Json{{"message", v.Message}};
}

}  // namespace rowferry::records
