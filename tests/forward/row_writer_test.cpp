// The mapping rules of the forwarding jobs: column map, rows built per mode
// from realtime messages and batches, completion with latest values, and the
// texts of dates, minute buckets and the record dump.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "base/clock/manual_clock.h"
#include "base/metrics/metrics.h"
#include "forward/go_text.h"
#include "forward/latest_values.h"
#include "forward/row_writer.h"
#include "support/log_capture.h"

namespace rowferry::forward {
namespace {

using Json = nlohmann::json;
using Kind = Statement::Kind;
using ::testing::ElementsAre;

// 2021-03-05 14:07:09.123 UTC.
const auto kNow = std::chrono::system_clock::time_point(std::chrono::milliseconds(1614953229123));

// The latest-value source captures this fixture and holds the addresses of its counters, so a Job
// must not outlive the test that made it. GoogleTest builds a new fixture per test, so queries,
// answer, fail and the counters start fresh without a SetUp.
class ForwardTest : public ::testing::Test {
  protected:
    // The expected date and minute texts are the UTC form of kNow. Without a fixed zone they would
    // shift with the machine's local time; tzset makes the C library read the changed variable.
    static void SetUpTestSuite() {
        ::setenv("TZ", "UTC", 1);
        ::tzset();
    }

    // A latest-value source that records the queries and answers `answer`.
    Latest Source() {
        // The query is stored before fail is looked at, so a request that ends in an error still
        // shows up in queries.
        return Latest{[this](const Json& q) -> base::Result<std::vector<RealTimeData>> {
                          queries.push_back(q);
                          if (fail) return base::Error{"platform down"};
                          return answer;
                      },
                      std::make_shared<base::clock::ManualClock>(kNow), &requests, &failures};
    }

    // The second argument can be null because the tests call nothing but Plan and compare the
    // statements it returns. A Job made here shares the fixture's counters with the others of the
    // same test.
    Job MakeJob(const records::GatewayRecord& g) {
        return Job(g, nullptr, Source(), received, written, failed);
    }
    // rowferry_undecodable_messages_total of the records of Record().
    static uint64_t Undecodable() {
        // This counter comes from the metrics registry by name and label rather than from the
        // fixture, so its value carries over between tests. Callers therefore take it before and
        // after and compare the difference.
        return base::metrics::GetCounter(base::metrics::kUndecodableMessages,
                                         {{base::metrics::kGatewayLabel, "g1"}})
            .Value();
    }

    // Holds one entry per request, in order; an entry is the JSON array of uid and tagId pairs
    // asked for.
    std::vector<Json> queries;
    // An item is written as tag, uid, time, value. {"t3", "a1", 1, true} says that data point t3
    // of asset a1 had the value true at time 1.
    std::vector<RealTimeData> answer;
    bool fail = false;
    base::metrics::Counter requests, failures, received, written, failed;
};

// A mapping with a tagId is a data column, and for model records its uid may stay empty. With uid
// and tagId both empty it is a role column, where type carries the role, such as "deviceId" or
// "updateInterval". A srcType of "date" marks a column filled with the current time.
records::ColumnMapping Map(const std::string& uid, const std::string& tagId,
                           const std::string& dest, const std::string& type = "",
                           const std::string& srcType = "") {
    records::ColumnMapping t;
    t.SrcField.ID = tagId;
    t.SrcField.Node.Uid = uid;
    t.SrcField.Model.ID = "m1";
    t.SrcField.Type = srcType;
    t.DestField = dest;
    t.Type = type;
    return t;
}

// Three texts steer the mode. A dataType of "model" builds rows per device, while the other values
// used here build one row over several assets. A messageType of "realData" makes Plan read a
// single message, an empty one a batch. A sendType of "update" turns inserts into upserts.
records::GatewayRecord Record(const std::string& dataType, const std::string& messageType,
                              const std::string& sendType,
                              std::vector<records::ColumnMapping> tags) {
    records::GatewayRecord g;
    // The ID has to equal the gateway label that Undecodable() reads, and the name below is part
    // of the log lines the tests look for.
    g.ID = "g1";
    g.Name = "forward";
    g.Type = "dbClient";
    g.Settings.DataType = dataType;
    g.Settings.MessageType = messageType;
    g.Settings.SendType = sendType;
    g.Settings.TableName = "t";
    g.Settings.Tags = std::move(tags);
    return g;
}

// The modelId matches the model ID that Map() sets, and the time is kNow in milliseconds.
std::string Message(const std::string& uid, const Json& fields) {
    return Json{{"modelId", "m1"}, {"nodeId", "n"},         {"fields", fields},
                {"uid", uid},      {"time", 1614953229123}, {"inputMap", Json::object()}}
        .dump();
}

// Builds the list form of the data: one object per data point, so several items may belong to the
// same asset and it is Plan that has to group them.
std::string Batch(const std::vector<std::tuple<std::string, std::string, Json>>& items) {
    Json list = Json::array();
    for (auto& [uid, tag, value] : items) {
        list.push_back({{"tagId", tag}, {"uid", uid}, {"time", 161495322912}, {"value", value}});
    }
    return list.dump();
}

// Three data columns plus the device column. The uids are empty because a model row takes its
// device from the incoming data.
const std::vector<records::ColumnMapping> kModelTags = {
    Map("", "t1", "c1"), Map("", "t2", "c2"), Map("", "t3", "c3"), Map("", "", "dev", "deviceId")};

// Two opposite rules for duplicates meet here: the first mapping of a data point wins (c1, not
// other), but a later role mapping replaces an earlier one (d2, not d1).
TEST_F(ForwardTest, ColumnMapTakesTheFirstMappingPerKeyAndTheLastRoleColumn) {
    auto model = Record("model", "realData", "",
                        {Map("", "t1", "c1"), Map("", "t1", "other"), Map("", "", "d1", "deviceId"),
                         Map("", "", "d2", "deviceId")});
    Columns m = BuildColumns(model.Settings);
    EXPECT_EQ(m.gwDeviceField, "d2");
    ASSERT_EQ(m.gwSendTagMap.size(), 1u);
    // For a model record the outer key is the literal text "modelId", not an asset's uid, so the
    // data points of all devices share one inner map.
    EXPECT_EQ(m.gwSendTagMap.at("modelId").at("t1").DestField, "c1");

    // The comparison with "model" is case-sensitive: "Model" gives the node layout, keyed by uid.
    // The same tag t1 can then lead to different columns for a1 and a2.
    auto node = Record("Model", "realData", "",
                       {Map("a1", "t1", "x"), Map("a2", "t1", "y"), Map("a1", "t1", "z"),
                        Map("", "", "b1", "updateInterval"), Map("", "", "b2", "updateInterval")});
    Columns n = BuildColumns(node.Settings);
    EXPECT_EQ(n.gwNodeupdateIntervalField, "b2");
    EXPECT_EQ(n.gwDeviceField, "");
    EXPECT_EQ(n.gwSendTagMap.at("a1").at("t1").DestField, "x");
    EXPECT_EQ(n.gwSendTagMap.at("a2").at("t1").DestField, "y");
    // The two updateInterval mappings add no entry to the tag map; just a1 and a2 are keys.
    EXPECT_EQ(n.gwSendTagMap.size(), 2u);
}

// A realtime message supplies numbers and texts directly. A mapped data point with another kind of
// value counts as missing and is asked for, and an unmapped one such as t9 gets no column.
TEST_F(ForwardTest, ModelMessageKeepsNumbersAndTextsAndAsksForTheRest) {
    answer = {{"t3", "a1", 1, true}, {"t2", "zz", 1, "latest"}};
    auto plan = MakeJob(Record("model", "realData", "", kModelTags))
                    .Plan(Message("a1", {{"t1", 12.5}, {"t2", "text"}, {"t3", true}, {"t9", 1}}));
    ASSERT_EQ(plan.size(), 1u);
    EXPECT_EQ(plan[0].kind, Kind::Insert);
    // t3 is true, neither a number nor a text: asked for, and true is left out
    // again; t2 was not asked for, so its answer is ignored.
    EXPECT_EQ(plan[0].row, (sql::Row{{"c1", 12.5}, {"c2", "text"}, {"dev", "a1"}}));
    ASSERT_EQ(queries.size(), 1u);
    EXPECT_EQ(queries[0], Json::parse(R"([{"uid":"a1","tagId":"t3"}])"));
    EXPECT_EQ(received.Value(), 1u);
}

// Six items of two assets become two rows, in the order the assets appear. Unlike a realtime
// message, a batch also supplies true and null as values, so c3 counts as filled in both rows.
TEST_F(ForwardTest, ModelBatchWritesEveryKindAndUpsertsOnTheDeviceColumn) {
    auto plan = MakeJob(Record("model", "", "update", kModelTags))
                    .Plan(Batch({{"a1", "t1", 12.5},
                                 {"a1", "t2", "text"},
                                 {"a1", "t3", true},
                                 {"a2", "t1", 1},
                                 {"a2", "t2", "x"},
                                 {"a2", "t3", nullptr}}));
    ASSERT_EQ(plan.size(), 2u);
    EXPECT_EQ(plan[0].kind, Kind::Upsert);
    EXPECT_EQ(plan[0].conflict, "dev");
    EXPECT_EQ(plan[0].row, (sql::Row{{"c1", 12.5}, {"c2", "text"}, {"c3", true}, {"dev", "a1"}}));
    // The conflict column dev is itself in the assign list here, whereas the row-one upsert of a
    // node record leaves id out of it.
    EXPECT_THAT(plan[0].assign, ElementsAre("c1", "c2", "c3", "dev"));
    EXPECT_EQ(plan[1].row, (sql::Row{{"c1", 1}, {"c2", "x"}, {"c3", nullptr}, {"dev", "a2"}}));
    EXPECT_TRUE(queries.empty()) << "complete rows ask nothing";
    // For a batch the received counter grows by the number of items, not by one per Plan call.
    EXPECT_EQ(received.Value(), 6u);
}

// A node record keeps one row for several assets, so a message from a2 fills y and z while x,
// which belongs to a1, has to come from the latest values. The upsert targets the fixed row with
// id 1.
TEST_F(ForwardTest, NodeMessageFillsItsAssetsColumnsAndUpsertsRowOne) {
    answer = {{"t1", "a1", 1, 5}, {"t1", "a2", 1, 7}, {"t1", "nobody", 1, 9}};
    auto g = Record("", "realData", "update",
                    {Map("a1", "t1", "x"), Map("a2", "t1", "y"), Map("a2", "t2", "z")});
    auto plan = MakeJob(g).Plan(Message("a2", {{"t1", 1}, {"t2", 2}}));
    ASSERT_EQ(plan.size(), 1u);
    EXPECT_EQ(plan[0].kind, Kind::Upsert);
    EXPECT_EQ(plan[0].conflict, "id");
    // The answer for a2/t1 replaces the message's value; "nobody" is ignored.
    EXPECT_EQ(plan[0].row, (sql::Row{{"id", 1}, {"x", 5}, {"y", 7}, {"z", 2}}));
    EXPECT_THAT(plan[0].assign, ElementsAre("x", "y", "z"));
    // The query names just the missing a1/t1, yet an answer for another mapped pair, here a2/t1,
    // is merged as well.
    EXPECT_EQ(queries[0], Json::parse(R"([{"uid":"a1","tagId":"t1"}])"));
}

// One batch runs through four settings. The item of a3 has no mapping and so appears in none of
// the expected rows.
TEST_F(ForwardTest, NodeBatchShapesBySendTypeAndBucket) {
    struct Case {
        std::string name, sendType, unit;
        bool bucketColumn;
        Kind kind;
        sql::Row row;
        std::string bucket;
    };
    // Without "update" the bucket column and unit play no part and b stays out of the row. With
    // "update" the presence of a bucket column decides between row one and Bucket. The unit "min"
    // then puts the minute text into b; with "hour" the kind is still Bucket, but b is missing
    // from the row and the bucket text is empty.
    const Case cases[] = {
        {"insert", "", "min", true, Kind::Insert, {{"x", 1}, {"y", true}}, ""},
        {"row one", "update", "", false, Kind::Upsert, {{"id", 1}, {"x", 1}, {"y", true}}, ""},
        {"minutes",
         "update",
         "min",
         true,
         Kind::Bucket,
         {{"b", "2021-03-05_14:07"}, {"x", 1}, {"y", true}},
         "2021-03-05_14:07"},
        {"other unit", "update", "hour", true, Kind::Bucket, {{"x", 1}, {"y", true}}, ""},
    };
    for (const auto& c : cases) {
        std::vector<records::ColumnMapping> tags = {Map("a1", "t1", "x"), Map("a2", "t2", "y")};
        if (c.bucketColumn) tags.push_back(Map("", "", "b", "updateInterval"));
        auto g = Record("", "", c.sendType, tags);
        g.Settings.UpdateInterval.Unit = c.unit;
        auto plan = MakeJob(g).Plan(Batch({{"a1", "t1", 1}, {"a2", "t2", true}, {"a3", "t1", 3}}));
        ASSERT_EQ(plan.size(), 1u) << c.name;
        EXPECT_EQ(plan[0].kind, c.kind) << c.name;
        EXPECT_EQ(plan[0].row, c.row) << c.name;
        if (c.kind == Kind::Bucket) {
            EXPECT_EQ(plan[0].conflict, "b") << c.name;
            EXPECT_EQ(plan[0].bucket, c.bucket) << c.name;
        }
    }
}

// An empty list decodes well and simply yields no rows, so it is logged as [] but not counted as
// undecodable. The two real failures are the batch "{" and the message "[1]", which is valid JSON
// but not an object; hence the difference of 2.
TEST_F(ForwardTest, EmptyOrUndecodableDataWritesNothing) {
    rowferry::testing::LogCapture log;
    const uint64_t before = Undecodable();
    auto batch = MakeJob(Record("", "", "", {Map("a1", "t1", "x")}));
    EXPECT_TRUE(batch.Plan("[]").empty());
    EXPECT_TRUE(batch.Plan("{").empty());
    auto message = MakeJob(Record("", "realData", "", {Map("a1", "t1", "x")}));
    EXPECT_TRUE(message.Plan("[1]").empty());
    EXPECT_TRUE(queries.empty());
    // The level depends on the mode: a batch that cannot be decoded is a warning, a realtime
    // message an error.
    EXPECT_EQ(log.Count("level=warning msg=\"接收采集数据格式转换错误:"), 1u) << log.Text();
    EXPECT_EQ(log.Count("level=error msg=\"接收采集数据格式转换错误:"), 1u) << log.Text();
    // The batch job and the message job report separately, so both lines carry a count of 1.
    EXPECT_EQ(log.Count(" (网关 forward, 1 次)\""), 2u) << log.Text();
    EXPECT_EQ(log.Count("msg=\"[]\""), 1u) << log.Text();
    EXPECT_EQ(Undecodable() - before, 2u);
}

// Counting and logging are separate: the metric grows with each of the five failures, while the
// log line is held back to one a second.
TEST_F(ForwardTest, UndecodableDataIsCountedAndReportedOnceASecondWithItsCount) {
    rowferry::testing::LogCapture log;
    const uint64_t before = Undecodable();
    auto message = MakeJob(Record("", "realData", "", {Map("a1", "t1", "x")}));
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(message.Plan("{").empty());
    EXPECT_EQ(Undecodable() - before, 5u);
    // The first is reported at once; the others (unless a second passed) wait
    // for the next line, which carries their count.
    EXPECT_EQ(log.Count("level=error msg=\"接收采集数据格式转换错误:"), 1u) << log.Text();
    EXPECT_EQ(log.Count(" (网关 forward, 1 次)\""), 1u) << log.Text();
}

// The flag chooses between the two forms known from Go's fmt, plain values as with %v and named
// fields as with %+v. An empty map prints as map[].
TEST_F(ForwardTest, GoTextsOfMessagesAndBatches) {
    records::DataMessage m;
    m.ModelID = "m";
    m.NodeID = "n";
    m.Fields = {{"t1", 1}, {"t2", "v"}};
    m.Uid = "u";
    m.Time = 1797524060509;
    EXPECT_EQ(FormatDataMessage(m, false), "{m n map[t1:1 t2:v] u 1797524060509 map[]}");
    EXPECT_EQ(FormatDataMessage(m, true),
              "{ModelID:m NodeID:n Fields:map[t1:1 t2:v] Uid:u Time:1797524060509 InputMap:map[]}");
    EXPECT_EQ(FormatRealTimeData({{"t1", "u", 161495322912, 1}, {"t2", "u", 1, "x"}}),
              "[{t1 u 161495322912 1} {t2 u 1 x}]");
    EXPECT_EQ(FormatRealTimeData({}), "[]");
}

// The per-message dump is a debug line: information level does not show it.
TEST_F(ForwardTest, MessageIsLoggedWithItsFieldValuesAtDebugLevel) {
    for (auto level : {base::logger::Level::Debug, base::logger::Level::Info}) {
        rowferry::testing::LogCapture log(level);
        MakeJob(Record("", "realData", "", {Map("a1", "t1", "x")}))
            .Plan(Message("a1", {{"t1", 12.5}, {"t2", "v"}}));
        // One comparison covers both levels: whether the line was found must equal whether the
        // level is Debug, so the line has to be there at Debug and absent at Info. The dump also
        // holds t2, which no column maps.
        EXPECT_EQ(log.Text().find(
                      "level=debug msg=\"{m1 n map[t1:12.5 t2:v] a1 1614953229123 map[]}\"") !=
                      std::string::npos,
                  level == base::logger::Level::Debug)
            << log.Text();
    }
}

TEST_F(ForwardTest, CompleteRowAsksNothing) {
    Job job = MakeJob(Record("", "realData", "", {Map("a1", "t1", "x"), Map("a1", "t2", "y")}));
    job.Plan(Message("a1", {{"t1", 1}, {"t2", 2}}));
    EXPECT_TRUE(queries.empty());
    // The counter stays at zero too, so a complete row skips the request itself rather than
    // sending an empty one.
    EXPECT_EQ(requests.Value(), 0u);
}

// The date column takes its text from the clock, but its data point is missing from the message,
// so the row counts as incomplete and a request goes out. Date mappings are not put into the
// query, which leaves an empty array.
TEST_F(ForwardTest, DateColumnGetsTheDateTextAndAnEmptyQueryIsStillSent) {
    for (const std::string dataType : {"model", ""}) {
        // Both rounds share one fixture; without this the second round would find two queries.
        queries.clear();
        auto g = Record(dataType, "realData", "",
                        {Map("a1", "t1", "x"), Map("a1", "now", "at", "", "date")});
        if (dataType == "model") g.Settings.Tags.push_back(Map("", "", "dev", "deviceId"));
        auto plan = MakeJob(g).Plan(Message("a1", {{"t1", 1}}));
        ASSERT_EQ(plan.size(), 1u);
        EXPECT_EQ(plan[0].row.at("at"), "2021-03-05 14:07:09.123") << dataType;
        ASSERT_EQ(queries.size(), 1u) << dataType;
        EXPECT_EQ(queries[0], Json::array()) << dataType;
    }
}

// When the request fails the row is still written with what the message gave, the device and the
// date text. The unanswered c2 is left out of the row instead of being set to null, so an insert
// does not name that column.
TEST_F(ForwardTest, FailedLatestRequestKeepsTheRowsOwnColumns) {
    rowferry::testing::LogCapture log;
    fail = true;
    auto g = Record("model", "realData", "",
                    {Map("", "t1", "c1"), Map("", "t2", "c2"), Map("", "d", "at", "", "date"),
                     Map("", "", "dev", "deviceId")});
    auto plan = MakeJob(g).Plan(Message("a1", {{"t1", 1}}));
    ASSERT_EQ(plan.size(), 1u);
    EXPECT_EQ(plan[0].row, (sql::Row{{"at", "2021-03-05 14:07:09.123"}, {"c1", 1}, {"dev", "a1"}}));
    EXPECT_EQ(log.Count("msg=\"查找资产最新数值错误:platform down (网关 forward, 1 次)\""), 1u)
        << log.Text();
    EXPECT_EQ(requests.Value(), 1u);
    EXPECT_EQ(failures.Value(), 1u);
}

// A failed request does not stop the row: each Plan call still returns one statement. The counters
// see all three failures, the log just the first.
TEST_F(ForwardTest, FailedLatestRequestsOfAJobAreReportedOnceASecondWithTheirCount) {
    rowferry::testing::LogCapture log;
    fail = true;
    Job job = MakeJob(Record("", "realData", "", {Map("a1", "t1", "x"), Map("a2", "t1", "y")}));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(job.Plan(Message("a1", {{"t1", i}})).size(), 1u);
    EXPECT_EQ(requests.Value(), 3u);
    EXPECT_EQ(failures.Value(), 3u);
    EXPECT_EQ(log.Count("查找资产最新数值错误:"), 1u) << log.Text();
    EXPECT_EQ(log.Count("msg=\"查找资产最新数值错误:platform down (网关 forward, 1 次)\""), 1u)
        << log.Text();
}

// Called directly, the merge treats duplicates the other way round from BuildColumns: t1 goes to
// second, not first. The query has one entry per mapping, so the same pair appears twice, and it
// uses the uid passed in rather than one from the mappings.
TEST_F(ForwardTest, ModelMergeTakesTheLastMappingOfADataPointAndIgnoresTheAnswersUid) {
    answer = {{"t1", "someone-else", 1, 3}};
    records::GatewayRecord g =
        Record("model", "realData", "", {Map("", "t1", "first"), Map("", "t1", "second")});
    sql::Row row;
    mergeModelLatest(g, row, "a1", Source());
    EXPECT_EQ(row, (sql::Row{{"second", 3}}));
    EXPECT_EQ(queries[0], Json::parse(R"([{"uid":"a1","tagId":"t1"},{"uid":"a1","tagId":"t1"}])"));
}

// The node merge turns each mapping of this record into a query entry, so the role mapping shows
// up as a pair of empty texts.
TEST_F(ForwardTest, NodeMergeAsksAlsoForRoleMappings) {
    auto g = Record("", "", "", {Map("a1", "t1", "x"), Map("", "", "b", "updateInterval")});
    sql::Row row;
    mergeNodeLatest(g, row, BuildColumns(g.Settings).gwSendTagMap, Source());
    EXPECT_EQ(queries[0], Json::parse(R"([{"uid":"a1","tagId":"t1"},{"uid":"","tagId":""}])"));
}

// Milliseconds keep three digits even at zero, and the minute text cuts the seconds off instead of
// rounding: 14:07:09.123 becomes 14:07.
TEST_F(ForwardTest, DateAndMinuteTexts) {
    EXPECT_EQ(DateText(kNow), "2021-03-05 14:07:09.123");
    EXPECT_EQ(DateText(kNow - std::chrono::milliseconds(123)), "2021-03-05 14:07:09.000");
    EXPECT_EQ(MinuteText(kNow), "2021-03-05_14:07");
}

// The expected text fixes the order of the fields and shows that unset texts print as nothing
// after their colon. The password is replaced by asterisks, so the dump can be logged without it.
TEST_F(ForwardTest, RecordDumpMasksThePassword) {
    auto g = Record("model", "realData", "update", {Map("u1", "t1", "c1", "", "float")});
    g.Settings.DriverName = "mysql";
    g.Settings.Port = 3306;
    g.Settings.Username = "root";
    g.Settings.Password = "secret";
    g.Settings.UpdateInterval = {"min", 1.5};
    EXPECT_EQ(FormatGateways({g}),
              "[{ID:g1 Name:forward Type:dbClient Settings:{Interval:0 Timeout:0 "
              "DriverName:mysql Host: Port:3306 Username:root Password:****** DbName: "
              "Filepath: ServerName: Sql: TableName:t DataType:model "
              "Tags:[{SrcField:{ID:t1 Name: Type:float Model:{ID:m1} Node:{Uid:u1}} "
              "DestField:c1 Type:}] Template: MessageType:realData SendType:update "
              "UpdateInterval:{Unit:min Interval:1.5}}}]");
    EXPECT_EQ(FormatGateways({}), "[]");
}

}  // namespace
}  // namespace rowferry::forward
