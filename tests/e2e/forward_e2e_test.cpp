// Forwarding by the built binary: realtime messages published on mosquitto
// become rows in MariaDB and PostgreSQL tables, for every table shape, with
// missing values completed from the platform simulator's latest values.
// One rowferry process serves all cases, run as one test; each case has its
// own records, assets and tables, so the cases do not depend on each other.
#include <gtest/gtest.h>

#include <regex>

#include "e2e/forward_support.h"

namespace rowferry::testing {
namespace {

// Checks rows from end to end: set-up creates the tables, gives the simulator the records, assets
// and latest values, and starts the forwarder on it. Each forwarding case then publishes readings
// for its own asset until the expected row can be read back, and compares what the tables hold.
// The remaining cases look at the simulator's requests, the log and the HTTP answers. The
// simulator, the forwarder and the MQTT port are static and shared, so a case can rely on the
// set-up but must reckon with log lines and requests that others caused.
class Forwarding : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        const records::GatewaySettings my = SettingsOf(kMariaDB), pg = SettingsOf(kPostgres);
        // Tables are dropped and created before the forwarder starts, so that counts begin at zero
        // and no row of an earlier run can satisfy a case. The two lists follow the database each
        // table lives in. No table is made for the oracle record, which must never get as far as
        // writing.
        for (const char* t :
             {"fwd_model_insert", "fwd_node_insert", "fwd_bucket_min", "fwd_shared_a"}) {
            Exec(kMariaDB, std::string("DROP TABLE IF EXISTS ") + t);
        }
        for (const char* t : {"fwd_model_update", "fwd_model_twin", "fwd_node_row1",
                              "fwd_bucket_hour", "fwd_batch_model", "fwd_shared_b"}) {
            Exec(kPostgres, std::string("DROP TABLE IF EXISTS ") + t);
        }
        Exec(kMariaDB,
             "CREATE TABLE fwd_model_insert (id INT AUTO_INCREMENT PRIMARY KEY, dev VARCHAR(64),"
             " c1 DOUBLE, c2 VARCHAR(64), c3 VARCHAR(64), at VARCHAR(32))");
        Exec(
            kMariaDB,
            "CREATE TABLE fwd_node_insert (id INT AUTO_INCREMENT PRIMARY KEY, a DOUBLE, b DOUBLE)");
        Exec(kMariaDB,
             "CREATE TABLE fwd_bucket_min (id INT AUTO_INCREMENT PRIMARY KEY, v DOUBLE,"
             " bucket VARCHAR(32))");
        Exec(kMariaDB, "CREATE TABLE fwd_shared_a (id INT AUTO_INCREMENT PRIMARY KEY, v DOUBLE)");
        // With dev unique, a plain second insert for the same asset would be refused, so a new
        // value can only arrive by changing the asset's row.
        Exec(kPostgres,
             "CREATE TABLE fwd_model_update (id SERIAL PRIMARY KEY, dev VARCHAR(64) UNIQUE,"
             " c1 DOUBLE PRECISION)");
        // No unique dev here: this table's record has no sendType of update, so an asset may gain
        // a row with each message.
        Exec(kPostgres,
             "CREATE TABLE fwd_model_twin (id SERIAL PRIMARY KEY, dev VARCHAR(64), c1 DOUBLE "
             "PRECISION)");
        // Unlike in the other tables, id has no default, so the writer has to supply it;
        // NodeUpdateKeepsRowOne expects it to be 1.
        Exec(kPostgres, "CREATE TABLE fwd_node_row1 (id INT PRIMARY KEY, a DOUBLE PRECISION)");
        // A row written without a bucket shows the empty text, which the case for the hour unit
        // looks for.
        Exec(kPostgres,
             "CREATE TABLE fwd_bucket_hour (id SERIAL PRIMARY KEY, v DOUBLE PRECISION,"
             " bucket VARCHAR(32) NOT NULL DEFAULT '')");
        Exec(kPostgres,
             "CREATE TABLE fwd_batch_model (id SERIAL PRIMARY KEY, dev VARCHAR(64), c3 BOOLEAN)");
        Exec(kPostgres, "CREATE TABLE fwd_shared_b (id SERIAL PRIMARY KEY, v DOUBLE PRECISION)");

        const Json realData = {{"messageType", "realData"}};
        // Model records leave the asset of a mapping empty and name a model instead, which the
        // node list below resolves to assets. The other records name their assets directly, and
        // one record may mix several, as r-node-insert does with u-ni1 and u-ni2.
        const Json records = Json::array({
            // The shared asset's records come first, so that it is subscribed early.
            Record("r-shared-a", my, "fwd_shared_a",
                   {{"messageType", "realData"}, {"tags", {Mapping("v", "t1", "u-sh1")}}}),
            Record("r-shared-b", pg, "fwd_shared_b",
                   {{"messageType", "realData"}, {"tags", {Mapping("v", "t1", "u-sh1")}}}),
            // No client writes Oracle: left out of every pass, the others go on.
            Record("r-oracle", my, "fwd_oracle",
                   {{"driverName", "oracle"}, {"tags", {Mapping("v", "t1", "u-ora")}}}),
            Record(
                "r-model-insert", my, "fwd_model_insert",
                {{"messageType", "realData"},
                 {"dataType", "model"},
                 {"tags",
                  {Mapping("c1", "t1", "", "m-ins"), Mapping("c2", "t2", "", "m-ins"),
                   Mapping("c3", "t3", "", "m-ins"), Mapping("at", "now", "", "m-ins", "", "date"),
                   Mapping("dev", "", "", "m-ins", "deviceId")}}}),
            Record("r-model-update", pg, "fwd_model_update",
                   {{"messageType", "realData"},
                    {"dataType", "model"},
                    {"sendType", "update"},
                    {"tags",
                     {Mapping("c1", "t1", "", "m-upd"),
                      Mapping("dev", "", "", "m-upd", "deviceId")}}}),
            // A second record of the same model: its assets are asked for once.
            Record("r-model-twin", pg, "fwd_model_twin",
                   {{"messageType", "realData"},
                    {"dataType", "model"},
                    {"tags",
                     {Mapping("c1", "t1", "", "m-upd"),
                      Mapping("dev", "", "", "m-upd", "deviceId")}}}),
            Record("r-node-insert", my, "fwd_node_insert",
                   {{"messageType", "realData"},
                    {"tags", {Mapping("a", "t1", "u-ni1"), Mapping("b", "t1", "u-ni2")}}}),
            Record("r-node-row1", pg, "fwd_node_row1",
                   {{"messageType", "realData"},
                    {"sendType", "update"},
                    {"tags", {Mapping("a", "t1", "u-nr1")}}}),
            Record("r-bucket-min", my, "fwd_bucket_min",
                   {{"interval", 1},
                    {"sendType", "update"},
                    {"updateInterval", {{"unit", "min"}, {"interval", 1}}},
                    {"tags",
                     {Mapping("v", "t1", "u-bmin"),
                      Mapping("bucket", "", "", "", "updateInterval")}}}),
            Record("r-bucket-hour", pg, "fwd_bucket_hour",
                   {{"interval", 1},
                    {"sendType", "update"},
                    {"updateInterval", {{"unit", "hour"}, {"interval", 1}}},
                    {"tags",
                     {Mapping("v", "t1", "u-bhour"),
                      Mapping("bucket", "", "", "", "updateInterval")}}}),
            Record("r-batch-model", pg, "fwd_batch_model",
                   {{"interval", 1},
                    {"dataType", "model"},
                    {"tags",
                     {Mapping("c3", "t3", "", "m-bat"),
                      Mapping("dev", "", "", "m-bat", "deviceId")}}}),
        });
        // m-upd has two assets, so its records must serve both u-mu1 and u-mu2; the other two
        // models have one each.
        const Json nodes = {{{"id", "n1"}, {"uid", "u-mi1"}, {"modelId", "m-ins"}},
                            {{"id", "n2"}, {"uid", "u-mu1"}, {"modelId", "m-upd"}},
                            {{"id", "n3"}, {"uid", "u-mu2"}, {"modelId", "m-upd"}},
                            {{"id", "n4"}, {"uid", "u-bm1"}, {"modelId", "m-bat"}}};
        // Holds just the values that cases expect to be filled in. There is none for t1 of u-mi1,
        // for instance, so the 12.5 in its row can only come from the message. An entry added here
        // can hide a value that forwarding lost.
        const Json latest = {
            {{"uid", "u-mi1"}, {"tagId", "t2"}, {"time", 1}, {"value", "latest-t2"}},
            {{"uid", "u-mi1"}, {"tagId", "t3"}, {"time", 1}, {"value", "from-latest"}},
            {{"uid", "u-ni2"}, {"tagId", "t1"}, {"time", 1}, {"value", 42}}};
        sim_ = new PlatformSim(Fixture(records, nodes, latest));
        mqtt_ = ServicePort("MQTT_PORT");
        rowferry_ = new Forwarder(*sim_, mqtt_, "debug");
    }
    static void TearDownTestSuite() {
        // The forwarder was started on the simulator, so it is taken down first.
        delete rowferry_;
        delete sim_;
    }

    // The cases, each on its own records, assets and tables.
    void ModelInsertCompletesMissingColumnsFromLatestValuesAndFillsTheDate();
    void ModelUpdateKeepsOneRowPerAsset();
    void NodeInsertTakesOtherAssetsFromLatestValues();
    void NodeUpdateKeepsRowOne();
    void MinuteBucketsKeepOneRowPerMinute();
    void OtherBucketUnitKeepsOneRowWithAnEmptyBucket();
    void BatchWritesTrueFromTheData();
    void TwoRecordsOnOneAssetBothGetRowsFromOneSubscription();
    void TokenIsFetchedBeforeTheFirstGatewayRequest();
    void RecordWithoutAWritableDatabaseIsLeftOut();
    void EndpointAnswers();

    static PlatformSim* sim_;
    static Forwarder* rowferry_;
    static int mqtt_;
};

// Deleting a null pointer does nothing, so tear-down also works when set-up ended before both
// objects were made.
PlatformSim* Forwarding::sim_ = nullptr;
Forwarder* Forwarding::rowferry_ = nullptr;
int Forwarding::mqtt_ = 0;

void Forwarding::ModelInsertCompletesMissingColumnsFromLatestValuesAndFillsTheDate() {
    // t3 true is neither a number nor a text: the latest value takes its place.
    ASSERT_TRUE(PublishUntil(mqtt_, "u-mi1", {{"t1", 12.5}, {"t3", true}}, [] {
        // Inserts add up, so the case asks for at least one row and then reads any one of them;
        // the messages it publishes all carry the same values.
        return Count(kMariaDB, "fwd_model_insert") > 0;
    })) << rowferry_->Log();
    // CONCAT_WS leaves out NULLs, so a column that was not completed shortens the text and fails
    // the comparison. For example, a NULL c2 would give u-mi1|12.5|from-latest.
    EXPECT_EQ(One(kMariaDB, "SELECT CONCAT_WS('|', dev, c1, c2, c3) FROM fwd_model_insert LIMIT 1"),
              "u-mi1|12.5|latest-t2|from-latest");
    const std::string at = One(kMariaDB, "SELECT at FROM fwd_model_insert LIMIT 1");
    // The at column is mapped to the tag "now" with type "date" and gets no value from the message
    // or the simulator. The pattern wants a date, a time and three digits of milliseconds, 23
    // characters in all.
    EXPECT_TRUE(std::regex_match(at, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3})"))) << at;

    auto metrics = rowferry_->Diagnostics().Get("/metrics");
    ASSERT_TRUE(metrics);
    // The search ends after the label and a space: it shows that the series exists for this
    // record, whatever its value.
    EXPECT_NE(metrics->body.find("rowferry_rows_written_total{gateway=\"r-model-insert\"} "),
              std::string::npos)
        << metrics->body;
    EXPECT_NE(metrics->body.find("rowferry_latest_requests_total{gateway=\"r-model-insert\"} "),
              std::string::npos);
}

void Forwarding::ModelUpdateKeepsOneRowPerAsset() {
    for (const std::string uid : {"u-mu1", "u-mu2"}) {
        for (double v : {1.0, 2.0}) {
            ASSERT_TRUE(PublishUntil(mqtt_, uid, {{"t1", v}}, [&] {
                // std::to_string turns 2.0 into 2.000000, which the database compares as a number.
                // Asking for exactly one row makes a duplicate for the asset fail here.
                return Count(kPostgres, "fwd_model_update WHERE dev = '" + uid +
                                            "' AND c1 = " + std::to_string(v)) == 1;
            })) << rowferry_->Log();
        }
    }
    // Two values for each of two assets were written, and two rows remain: each 2 replaced the 1
    // before it.
    EXPECT_EQ(Count(kPostgres, "fwd_model_update"), 2);
    // The twin record writes separately from the update record, so its row may come later and
    // needs a wait of its own. It also proves that the record sharing the model got the assets,
    // although only one request for them is allowed below.
    EXPECT_TRUE(Eventually([] {
        return Count(kPostgres, "fwd_model_twin WHERE dev = 'u-mu2' AND c1 = 2") > 0;
    })) << rowferry_->Log();
    size_t asked = 0;
    for (const auto& r : sim_->Requests("/core/node")) {
        // The model is recognised by its id in the query text. No case asks for a reload, so the
        // requests counted here belong to the forwarder's first pass.
        if (r["query"].get<std::string>().find("m-upd") != std::string::npos) ++asked;
    }
    EXPECT_EQ(asked, 1u) << "records that share a model ask for its assets once per pass";
}

void Forwarding::NodeInsertTakesOtherAssetsFromLatestValues() {
    // Only u-ni1 is published, which fills column a. Column b belongs to u-ni2, which sends
    // nothing, so its 42 has to come from the simulator's latest values.
    ASSERT_TRUE(PublishUntil(mqtt_, "u-ni1", {{"t1", 1}}, [] {
        return Count(kMariaDB, "fwd_node_insert") > 0;
    })) << rowferry_->Log();
    // Both counts being equal means that every row is complete, however many were inserted. The
    // wait above rules out the empty case, where 0 would equal 0.
    EXPECT_EQ(Count(kMariaDB, "fwd_node_insert WHERE a = 1 AND b = 42"),
              Count(kMariaDB, "fwd_node_insert"));
}

void Forwarding::NodeUpdateKeepsRowOne() {
    // The first value, 5, has to create the row, since the table starts empty; 6 and 7 must then
    // overwrite it. This record maps neither a device nor a bucket column, so the fixed id is all
    // that identifies the row.
    for (int v : {5, 6, 7}) {
        ASSERT_TRUE(PublishUntil(mqtt_, "u-nr1", {{"t1", v}}, [&] {
            return Count(kPostgres, "fwd_node_row1 WHERE id = 1 AND a = " + std::to_string(v)) == 1;
        })) << rowferry_->Log();
    }
    EXPECT_EQ(Count(kPostgres, "fwd_node_row1"), 1);
}

void Forwarding::MinuteBucketsKeepOneRowPerMinute() {
    // Two ticks within one minute update one row; should the minute turn
    // between them, the second one starts the next minute's row instead.
    for (int attempt = 0; attempt < 2; ++attempt) {
        // The bucket of the first value must be read before the second is published: the update
        // overwrites v, and the row can then no longer be found by its old value.
        std::string first, second;
        for (int v : {1, 2}) {
            // Gives 1 and 2 in the first attempt and 11 and 12 in the second, so a row left by the
            // first attempt cannot satisfy the queries of the second.
            const int value = attempt * 10 + v;
            ASSERT_TRUE(PublishUntil(mqtt_, "u-bmin", {{"t1", value}}, [&] {
                return Count(kMariaDB, "fwd_bucket_min WHERE v = " + std::to_string(value)) == 1;
            })) << rowferry_->Log();
            (v == 1 ? first : second) = One(
                kMariaDB, "SELECT bucket FROM fwd_bucket_min WHERE v = " + std::to_string(value));
        }
        // The bucket is the minute itself as text, with an underscore between date and time, and
        // so serves as the key of the row.
        EXPECT_TRUE(std::regex_match(second, std::regex(R"(\d{4}-\d\d-\d\d_\d\d:\d\d)"))) << second;
        // Different buckets mean that the minute turned between the two writes, which says nothing
        // about updating; the second attempt starts over with new values.
        if (first != second) continue;
        EXPECT_EQ(Count(kMariaDB, "fwd_bucket_min WHERE bucket = '" + second + "'"), 1);
        // Every minute has one row.
        EXPECT_EQ(One(kMariaDB, "SELECT COUNT(DISTINCT bucket) FROM fwd_bucket_min"),
                  std::to_string(Count(kMariaDB, "fwd_bucket_min")));
        return;
    }
    // Reached only when both attempts were cut by a turning minute; with a match the method has
    // returned above.
    FAIL() << "the minute turned during both attempts";
}

void Forwarding::OtherBucketUnitKeepsOneRowWithAnEmptyBucket() {
    // This record's unit is hour, for which the bucket stays empty. Both values therefore fall on
    // the same key, and 2 replaces 1.
    for (int v : {1, 2}) {
        ASSERT_TRUE(PublishUntil(mqtt_, "u-bhour", {{"t1", v}}, [&] {
            return Count(kPostgres, "fwd_bucket_hour WHERE v = " + std::to_string(v)) == 1;
        })) << rowferry_->Log();
    }
    EXPECT_EQ(Count(kPostgres, "fwd_bucket_hour WHERE bucket = ''"), 1);
    // The check before this one finds the row with the empty bucket; this one rules out further
    // rows under another bucket.
    EXPECT_EQ(Count(kPostgres, "fwd_bucket_hour"), 1);
}

void Forwarding::BatchWritesTrueFromTheData() {
    // The simulator has no latest value for u-bm1, so TRUE can only come from the message. In the
    // realtime insert case the same kind of value is replaced by the latest one instead.
    ASSERT_TRUE(PublishUntil(mqtt_, "u-bm1", {{"t3", true}}, [] {
        return Count(kPostgres, "fwd_batch_model") > 0;
    })) << rowferry_->Log();
    EXPECT_EQ(Count(kPostgres, "fwd_batch_model WHERE dev = 'u-bm1' AND c3 = TRUE"),
              Count(kPostgres, "fwd_batch_model"));
}

void Forwarding::TwoRecordsOnOneAssetBothGetRowsFromOneSubscription() {
    ASSERT_TRUE(PublishUntil(mqtt_, "u-sh1", {{"t1", 1}}, [] {
        // Waiting for both tables makes sure that both records are being served before the counts
        // below are taken as a baseline.
        return Count(kMariaDB, "fwd_shared_a") > 0 && Count(kPostgres, "fwd_shared_b") > 0;
    })) << rowferry_->Log();
    // Once subscribed, one message arrives once and gives each table one row.
    const size_t delivered = rowferry_->Count("u-sh1 接收到的数据为:");
    const long long a = Count(kMariaDB, "fwd_shared_a"), b = Count(kPostgres, "fwd_shared_b");
    Publish(mqtt_, "u-sh1", {{"t1", 2}});
    // Measures growth from the baseline, since the publishing above may have left more than one
    // row in each table.
    ASSERT_TRUE(Eventually([&] {
        return Count(kMariaDB, "fwd_shared_a") == a + 1 &&
               Count(kPostgres, "fwd_shared_b") == b + 1;
    }));
    // The log line counts deliveries, not rows. One more line while two tables each grew by a row
    // means that a single delivery served both records.
    EXPECT_EQ(rowferry_->Count("u-sh1 接收到的数据为:"), delivered + 1);
}

void Forwarding::TokenIsFetchedBeforeTheFirstGatewayRequest() {
    ASSERT_TRUE(
        Eventually([] { return !sim_->Requests("/gateway/gateway/type/dbClient").empty(); }));
    // Read only after the wait above has seen a gateway request, so the loop is sure to find one.
    const Json all = sim_->Requests();
    // The list's size stands for "not found yet", which also keeps each index at its first match.
    // If no token was ever requested, token stays at the size and cannot be less than gateway, so
    // the check fails as it should.
    size_t token = all.size(), gateway = all.size();
    for (size_t i = 0; i < all.size(); ++i) {
        const std::string path = all[i]["decodedPath"];
        if (path == "/core/auth/token" && token == all.size()) token = i;
        if (path == "/gateway/gateway/type/dbClient" && gateway == all.size()) gateway = i;
    }
    EXPECT_LT(token, gateway) << all.dump(1);
    // The first gateway request must already carry the token, as the bare header value without a
    // scheme word before it.
    EXPECT_EQ(all[gateway]["headers"].value("Authorization", ""), "token-1") << all.dump(1);
    // The dump of the records shows no password.
    EXPECT_NE(rowferry_->Log().find("Password:******"), std::string::npos);
    // The mask in one line does not rule out the password in another, so the whole log is searched
    // for it.
    EXPECT_EQ(rowferry_->Log().find(SettingsOf(kMariaDB).Password), std::string::npos);
}

void Forwarding::RecordWithoutAWritableDatabaseIsLeftOut() {
    ASSERT_TRUE(rowferry_->WaitLog("网关 gw r-oracle 未转发"));
    // The wait above needs only the start of the message; here the full line must match, with its
    // level, the reason and the quotes escaped as the log writes them. Exactly one match means
    // that the error is not repeated.
    EXPECT_EQ(
        rowferry_->Count(
            "level=error msg=\"网关 gw r-oracle 未转发: 数据库类型 oracle 不支持写入: unknown "
            "driver \\\"oracle\\\" (supported: mysql, postgres, sqlserver)\""),
        1u)
        << rowferry_->Log();
}

void Forwarding::EndpointAnswers() {
    const records::GatewaySettings my = SettingsOf(kMariaDB);
    auto http = rowferry_->Http();
    const std::string columns = "/rowferry/columns?driverName=mysql&host=" + my.Host +
                                "&port=" + std::to_string(my.Port) + "&username=" + my.Username +
                                "&password=" + my.Password + "&dbName=" + my.DbName + "&tableName=";
    auto ok = http.Get(columns + "fwd_node_insert");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->status, 200);
    // Parsing both sides ignores spacing, but arrays compare in order, so the columns must come in
    // the order of the CREATE TABLE statement.
    EXPECT_EQ(Json::parse(ok->body), Json::parse(R"(["id","a","b"])"));
    // The same table in capitals must count as missing, so the lookup has to respect case whatever
    // the database server does with names.
    auto missing = http.Get(columns + "FWD_NODE_INSERT");
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 400);
    EXPECT_EQ(Json::parse(missing->body), "未找到表");

    auto bad = http.Post("/rowferry/debug", "{not json", "application/json");
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->status, 400);
    // The error comes back as a JSON object with a "json" member; its text is not fixed here.
    EXPECT_TRUE(Json::parse(bad->body).contains("json")) << bad->body;
    // Sends the settings of the working MariaDB, so the answer has to report a successful
    // connection.
    auto good = http.Post("/rowferry/debug", Json{{"settings", my}}.dump(), "application/json");
    ASSERT_TRUE(good);
    EXPECT_EQ(good->status, 200);
    EXPECT_EQ(Json::parse(good->body), Json::parse(R"({"message":"连接数据库成功"})"));
}

// One test, so that one rowferry process serves every case.
TEST_F(Forwarding, EveryCase) {
    {
        // The name in the trace tells which case a failure belongs to, and the braces end it with
        // the case. A failed ASSERT returns only from the case's own method, so the cases after it
        // still run.
        SCOPED_TRACE("ModelInsertCompletesMissingColumnsFromLatestValuesAndFillsTheDate");
        ModelInsertCompletesMissingColumnsFromLatestValuesAndFillsTheDate();
    }
    {
        SCOPED_TRACE("ModelUpdateKeepsOneRowPerAsset");
        ModelUpdateKeepsOneRowPerAsset();
    }
    {
        SCOPED_TRACE("NodeInsertTakesOtherAssetsFromLatestValues");
        NodeInsertTakesOtherAssetsFromLatestValues();
    }
    {
        SCOPED_TRACE("NodeUpdateKeepsRowOne");
        NodeUpdateKeepsRowOne();
    }
    {
        SCOPED_TRACE("MinuteBucketsKeepOneRowPerMinute");
        MinuteBucketsKeepOneRowPerMinute();
    }
    {
        SCOPED_TRACE("OtherBucketUnitKeepsOneRowWithAnEmptyBucket");
        OtherBucketUnitKeepsOneRowWithAnEmptyBucket();
    }
    {
        SCOPED_TRACE("BatchWritesTrueFromTheData");
        BatchWritesTrueFromTheData();
    }
    {
        SCOPED_TRACE("TwoRecordsOnOneAssetBothGetRowsFromOneSubscription");
        TwoRecordsOnOneAssetBothGetRowsFromOneSubscription();
    }
    {
        SCOPED_TRACE("TokenIsFetchedBeforeTheFirstGatewayRequest");
        TokenIsFetchedBeforeTheFirstGatewayRequest();
    }
    {
        SCOPED_TRACE("RecordWithoutAWritableDatabaseIsLeftOut");
        RecordWithoutAWritableDatabaseIsLeftOut();
    }
    {
        SCOPED_TRACE("EndpointAnswers");
        EndpointAnswers();
    }
}

}  // namespace
}  // namespace rowferry::testing
