/*
 * Checks how gateway records pass between JSON text and C++ structs in both directions. Decoding
 * walks the nested settings, tags and platform records and returns an optional error that is empty
 * on success; encoding goes through the conversion to Json. The text kRecord feeds both the full
 * decode and the round trip, so a change to it must be matched by the expectations in both tests.
 * Smaller texts cover key matching, absent values and wrong kinds.
 */
#include "records/gateway_record.h"

#include <gtest/gtest.h>

namespace rowferry::records {
namespace {

using records::DecodeText;

// The first tag embeds a model and a node, and the node holds a model of its own, so decoding has
// to reach into the platform records. The second tag leaves both out.
const char* kRecord = R"({
  "id": "g1", "name": "job", "type": "dbClient",
  "settings": {
    "interval": 5, "timeout": 3, "driverName": "mysql", "host": "127.0.0.1", "port": 3306,
    "username": "u", "password": "p", "dbName": "d", "filepath": "/f", "serverName": "s",
    "sql": "q", "tableName": "t", "dataType": "model", "template": "{{.}}",
    "messageType": "realData", "sendType": "update",
    "updateInterval": {"unit": "min", "interval": 1.5},
    "tags": [
      {"srcField": {"id": "t1", "name": "温度", "type": "number",
                    "model": {"id": "m1", "name": "M", "device": {"tags": [{"id": "x"}]}},
                    "node": {"uid": "a1", "name": "N", "model": {"id": "m1"}}},
       "destField": "c1", "type": ""},
      {"srcField": {"id": "", "type": "deviceId"}, "destField": "dev", "type": "deviceId"}
    ]
  }
})";

TEST(GatewayTest, DecodesAFullRecordWithFullPlatformRecords) {
    GatewayRecord g;
    ASSERT_FALSE(DecodeText(kRecord, g));
    EXPECT_EQ(g.ID, "g1");
    EXPECT_EQ(g.Name, "job");
    EXPECT_EQ(g.Type, "dbClient");
    const GatewaySettings& s = g.Settings;
    EXPECT_EQ(s.Interval, 5);
    EXPECT_EQ(s.Timeout, 3);
    EXPECT_EQ(s.DriverName, "mysql");
    EXPECT_EQ(s.Host, "127.0.0.1");
    EXPECT_EQ(s.Port, 3306);
    EXPECT_EQ(s.Username, "u");
    EXPECT_EQ(s.Password, "p");
    EXPECT_EQ(s.DbName, "d");
    EXPECT_EQ(s.Filepath, "/f");
    EXPECT_EQ(s.ServerName, "s");
    EXPECT_EQ(s.Sql, "q");
    EXPECT_EQ(s.TableName, "t");
    EXPECT_EQ(s.DataType, "model");
    EXPECT_EQ(s.Template, "{{.}}");
    EXPECT_EQ(s.MessageType, "realData");
    EXPECT_EQ(s.SendType, "update");
    EXPECT_EQ(s.UpdateInterval.Unit, "min");
    EXPECT_EQ(s.UpdateInterval.Interval, 1.5);
    ASSERT_EQ(s.Tags.size(), 2u);
    EXPECT_EQ(s.Tags[0].SrcField.ID, "t1");
    EXPECT_EQ(s.Tags[0].SrcField.Name, "温度");
    EXPECT_EQ(s.Tags[0].SrcField.Type, "number");
    EXPECT_EQ(s.Tags[0].SrcField.Model.ID, "m1");
    EXPECT_EQ(s.Tags[0].SrcField.Node.Uid, "a1");
    EXPECT_EQ(s.Tags[0].DestField, "c1");
    EXPECT_EQ(s.Tags[1].Type, "deviceId");
    // This tag has no model key, so the embedded record keeps its empty default.
    EXPECT_EQ(s.Tags[1].SrcField.Model.ID, "");
}

// A key in its exact spelling wins; letter case is ignored only when there is none. NAME therefore
// fills Name, while TableName loses to tableName although both are present.
TEST(GatewayTest, KeysMatchExactlyFirstThenWithoutLetterCase) {
    GatewayRecord g;
    ASSERT_FALSE(DecodeText(R"({"NAME": "upper", "Settings": {"DRIVERNAME": "postgres",
        "tableName": "exact", "TableName": "other"}})",
                            g));
    EXPECT_EQ(g.Name, "upper");
    EXPECT_EQ(g.Settings.DriverName, "postgres");
    EXPECT_EQ(g.Settings.TableName, "exact");
}

// Null counts as a missing key for text, numbers, lists and nested records alike, and an unknown
// key is skipped whatever it holds.
TEST(GatewayTest, MissingKeysAndNullLeaveFieldsEmpty) {
    GatewayRecord g;
    ASSERT_FALSE(DecodeText(R"({"id": null, "settings": {"port": null, "tags": null,
        "updateInterval": null, "unknown": [1, 2]}})",
                            g));
    EXPECT_EQ(g.ID, "");
    EXPECT_EQ(g.Settings.Port, 0);
    EXPECT_TRUE(g.Settings.Tags.empty());
    EXPECT_EQ(g.Settings.UpdateInterval.Unit, "");
}

TEST(GatewayTest, EmptyTagsDecode) {
    GatewayRecord g;
    ASSERT_FALSE(DecodeText(R"({"settings": {"tags": []}})", g));
    EXPECT_TRUE(g.Settings.Tags.empty());
}

TEST(GatewayTest, WrongKindsFailTheWholeDecodeNamingTheField) {
    struct Case {
        const char* json;
        const char* field;
    };
    // The second member is the innermost key at fault, not the path to it: a bad model inside
    // srcField is expected as model.
    const Case cases[] = {
        {R"({"settings": {"port": "3306"}})", "port"},
        {R"({"settings": {"interval": 1.5}})", "interval"},
        {R"({"settings": {"tags": [{"srcField": {"model": "m1"}}]}})", "model"},
        {R"({"settings": {"tags": [{"srcField": {"node": "a1"}}]}})", "node"},
        {R"({"name": 7})", "name"},
        {R"({"settings": {"updateInterval": {"interval": "x"}}})", "interval"},
    };
    for (const auto& c : cases) {
        std::vector<GatewayRecord> list;
        // A valid record goes in front of the bad one, so the empty list checked below shows that
        // records decoded before the failure are not handed over.
        const std::string text = std::string("[{\"id\": \"ok\"}, ") + c.json + "]";
        auto err = DecodeText(text, list);
        ASSERT_TRUE(err) << c.json;
        // The search minds letter case, so in the last row the word updateInterval alone would not
        // count as interval.
        EXPECT_NE(err->text().find(c.field), std::string::npos) << err->text();
        EXPECT_TRUE(list.empty()) << c.json;
    }
}

TEST(GatewayTest, EncodesEveryFieldUnderItsKey) {
    GatewayRecord g;
    ASSERT_FALSE(DecodeText(kRecord, g));
    Json j = g;
    EXPECT_EQ(j["settings"]["dbName"], "d");
    EXPECT_EQ(j["settings"]["tags"][0]["srcField"]["model"]["id"], "m1");
    EXPECT_EQ(j["settings"]["tags"][0]["srcField"]["model"]["name"], "M");
    EXPECT_EQ(j["settings"]["tags"][0]["srcField"]["node"]["uid"], "a1");
    // The extra parentheses are needed because the preprocessor would take the commas inside the
    // braces for macro argument separators.
    EXPECT_EQ(j["settings"]["updateInterval"], (Json{{"unit", "min"}, {"interval", 1.5}}));
    GatewayRecord back;
    ASSERT_FALSE(DecodeText(j.dump(), back));
    // Comparing the encodings shows that a second pass through text loses nothing the first one
    // kept.
    EXPECT_EQ(Json(back), j);

    // Empty fields are written out, not omitted.
    EXPECT_EQ(Json(GatewayRecord{}).dump().find("\"sendType\":\"\"") != std::string::npos, true);
    EXPECT_EQ(Json(std::vector<GetLatestQuery>{{"a1", "t1"}}).dump(),
              R"([{"tagId":"t1","uid":"a1"}])");
    EXPECT_EQ(Json(Message{"重启成功"}).dump(), R"({"message":"重启成功"})");
}

TEST(GatewayTest, DecodesQueriesAndMessages) {
    // Letter case is ignored in list elements as well: UID and tagid find their fields.
    std::vector<GetLatestQuery> q;
    ASSERT_FALSE(DecodeText(R"([{"UID": "a1", "tagid": "t1"}])", q));
    ASSERT_EQ(q.size(), 1u);
    EXPECT_EQ(q[0].Uid, "a1");
    EXPECT_EQ(q[0].TagId, "t1");
    Message m;
    ASSERT_FALSE(DecodeText(R"({"message": "x"})", m));
    EXPECT_EQ(m.Message, "x");
}

}  // namespace
}  // namespace rowferry::records
