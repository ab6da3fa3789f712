#pragma once
// The gateway configuration records: a "dbClient" gateway record describes one
// forwarding job (which database, which table, which data point of which asset
// or model goes into which column, and how rows are written).

#include <cstdint>
#include <string>
#include <vector>

#include "service/model/decode.h"

namespace rowferry::model {

using Json = nlohmann::json;
using service::Status;

// The platform's model record, of which forwarding reads only the identifier;
// the whole object is kept as it came.
struct Model {
    std::string ID;
    Json raw;
};

// The platform's asset record, of which forwarding reads only the uid; the whole
// object is kept as it came.
struct Node {
    std::string Uid;
    Json raw;
};

// The source of a column mapping: a data point and the asset or model it
// belongs to.
struct Tag {
    std::string ID;
    std::string Name;
    std::string Type;
    model::Model Model;
    model::Node Node;
};

// One column mapping.
struct GWTag {
    Tag SrcField;
    std::string DestField;
    std::string Type;
};

// Time bucketing of updated rows; only the unit "min" has an effect.
struct UpdateInterval {
    std::string Unit;
    double Interval = 0;
};

struct Settings {
    int64_t Interval = 0;
    int64_t Timeout = 0;
    std::string DriverName;
    std::string Host;
    int64_t Port = 0;
    std::string Username;
    std::string Password;
    std::string DbName;
    std::string Filepath;
    std::string ServerName;
    std::string Sql;
    std::string TableName;
    std::string DataType;
    std::vector<GWTag> Tags;
    std::string Template;
    std::string MessageType;
    std::string SendType;
    model::UpdateInterval UpdateInterval;
};

struct Gateway {
    std::string ID;
    std::string Name;
    std::string Type;
    model::Settings Settings;
};

// One item of a latest-value request.
struct GetLatestQuery {
    std::string Uid;
    std::string TagId;
};

// The one-field body of the endpoints' success answers.
struct Message {
    std::string Message;
};

// Decoding: exact key first, then without regard to letter case; a missing key
// or null leaves the field empty; a value of the wrong kind fails the decode.
Status FromJSON(const Json& j, Model& out);
Status FromJSON(const Json& j, Node& out);
Status FromJSON(const Json& j, Tag& out);
Status FromJSON(const Json& j, GWTag& out);
Status FromJSON(const Json& j, UpdateInterval& out);
Status FromJSON(const Json& j, Settings& out);
Status FromJSON(const Json& j, Gateway& out);
Status FromJSON(const Json& j, GetLatestQuery& out);
Status FromJSON(const Json& j, Message& out);

// Encoding writes every field under its key, empty ones included.
void to_json(Json& j, const Model& v);
void to_json(Json& j, const Node& v);
void to_json(Json& j, const Tag& v);
void to_json(Json& j, const GWTag& v);
void to_json(Json& j, const UpdateInterval& v);
void to_json(Json& j, const Settings& v);
void to_json(Json& j, const Gateway& v);
void to_json(Json& j, const GetLatestQuery& v);
void to_json(Json& j, const Message& v);

}  // namespace rowferry::model
