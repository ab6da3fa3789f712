#pragma once
// The gateway configuration records: a "dbClient" gateway record describes one
// forwarding job (which database, which table, which data point of which asset
// or model goes into which column, and how rows are written).

#include <cstdint>
#include <string>
#include <vector>

#include "records/decode.h"

namespace rowferry::records {

using Json = nlohmann::json;
using base::Status;

// The platform's model record, of which forwarding reads only the identifier;
// the whole object is kept as it came.
struct ModelRef {
    std::string ID;
    Json raw;
};

// The platform's asset record, of which forwarding reads only the uid; the whole
// object is kept as it came.
struct AssetRef {
    std::string Uid;
    Json raw;
};

// The source of a column mapping: a data point and the asset or model it
// belongs to.
struct ColumnSource {
    std::string ID;
    std::string Name;
    std::string Type;
    records::ModelRef Model;
    records::AssetRef Node;
};

// One column mapping.
struct ColumnMapping {
    ColumnSource SrcField;
    std::string DestField;
    std::string Type;
};

// Time bucketing of updated rows; only the unit "min" has an effect.
struct BucketInterval {
    std::string Unit;
    double Interval = 0;
};

struct GatewaySettings {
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
    std::vector<ColumnMapping> Tags;
    std::string Template;
    std::string MessageType;
    std::string SendType;
    BucketInterval UpdateInterval;
};

struct GatewayRecord {
    std::string ID;
    std::string Name;
    std::string Type;
    records::GatewaySettings Settings;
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
Status FromJSON(const Json& j, ModelRef& out);
Status FromJSON(const Json& j, AssetRef& out);
Status FromJSON(const Json& j, ColumnSource& out);
Status FromJSON(const Json& j, ColumnMapping& out);
Status FromJSON(const Json& j, BucketInterval& out);
Status FromJSON(const Json& j, GatewaySettings& out);
Status FromJSON(const Json& j, GatewayRecord& out);
Status FromJSON(const Json& j, GetLatestQuery& out);
Status FromJSON(const Json& j, Message& out);

// Encoding writes every field under its key, empty ones included.
void to_json(Json& j, const ModelRef& v);
void to_json(Json& j, const AssetRef& v);
void to_json(Json& j, const ColumnSource& v);
void to_json(Json& j, const ColumnMapping& v);
void to_json(Json& j, const BucketInterval& v);
void to_json(Json& j, const GatewaySettings& v);
void to_json(Json& j, const GatewayRecord& v);
void to_json(Json& j, const GetLatestQuery& v);
void to_json(Json& j, const Message& v);

}  // namespace rowferry::records
