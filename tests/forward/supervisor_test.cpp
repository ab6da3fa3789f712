// The forwarding supervisor without servers: the records come from the platform
// simulator, the realtime data from a fake broker, and the rows go into a
// database double. A pass subscribes the records' assets and writes their
// messages; a reload starts a new pass with the changed records; stop withdraws
// every subscription and ends the supervisor.
#include "forward/supervisor.h"

#include <gtest/gtest.h>

#include <set>

#include "base/config/config.h"
#include "platform/router_settings.h"
#include "support/collector.h"
#include "support/eventually.h"
#include "support/fake_broker.h"
#include "support/fake_database.h"
#include "support/log_capture.h"
#include "support/metric_growth.h"
#include "support/platform_sim.h"

namespace rowferry::forward {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using rowferry::testing::Eventually;
using rowferry::testing::FakeBroker;
using rowferry::testing::FakeDatabase;
using rowferry::testing::LogCapture;
using rowferry::testing::MetricGrowth;
using rowferry::testing::PlatformSim;

void Set(const std::string& key, const std::string& value) {
    base::config::Global().SetDefault(key, base::config::Value{value, std::nullopt});
}

records::ColumnMapping Map(const std::string& dest, const std::string& tagId,
                           const std::string& uid, const std::string& modelId = "",
                           const std::string& role = "") {
    records::ColumnMapping m;
    m.SrcField.ID = tagId;
    m.SrcField.Node.Uid = uid;
    m.SrcField.Model.ID = modelId;
    m.DestField = dest;
    m.Type = role;
    return m;
}

// A "dbClient" record writing realtime messages into `table`.
Json Record(const std::string& id, const std::string& table,
            std::vector<records::ColumnMapping> tags, const std::string& dataType = "") {
    records::GatewayRecord r;
    r.ID = id;
    r.Name = "gw " + id;
    r.Type = "dbClient";
    r.Settings.DriverName = "mysql";
    r.Settings.Host = "db.invalid";
    r.Settings.TableName = table;
    r.Settings.MessageType = "realData";
    r.Settings.DataType = dataType;
    r.Settings.Tags = std::move(tags);
    return Json(r);
}

class SupervisorOverFakes : public ::testing::Test {
  protected:
    SupervisorOverFakes() {
        // Straight to the simulator, without the router and its tokens.
        Set("traefik.enable", "false");
        Set("traefik.schema", "http");
        for (const char* s : {"core", "driver", "event", "gateway", "warning"}) {
            Set(std::string("platform.") + s + "Host", sim.Address());
        }
        platform = platform::NewClient();
        supervisor = std::make_unique<Supervisor>(
            platform, std::make_unique<Engine>(platform, 100ms, 10, base::clock::System(), broker),
            [this](
                const records::GatewaySettings& s) -> base::Result<std::shared_ptr<sql::Writer>> {
                opened.Add(s.TableName);
                return std::shared_ptr<sql::Writer>(db);
            });
    }

    // The values of column `column` of the rows of `table`, in order.
    std::vector<Json> Values(const std::string& table, const std::string& column) {
        std::vector<Json> out;
        for (const auto& row : db->Rows(table)) out.push_back(row.at(column));
        return out;
    }

    PlatformSim sim{
        Json{{"resources",
              {{"gateway/gateway",
                {Record("r-sup-node", "t_node", {Map("v", "t1", "u1")}),
                 Record("r-sup-model", "t_model",
                        {Map("dev", "", "", "m-sup", "deviceId"), Map("v", "t1", "", "m-sup")},
                        "model")}},
               {"core/node",
                {{{"id", "n2"}, {"uid", "u2"}, {"modelId", "m-sup"}},
                 {{"id", "n3"}, {"uid", "u3"}, {"modelId", "m-sup"}}}}}}}};
    std::shared_ptr<FakeBroker> broker = std::make_shared<FakeBroker>();
    std::shared_ptr<FakeDatabase> db = std::make_shared<FakeDatabase>();
    rowferry::testing::Collector<std::string> opened;  // the tables of the records opened
    std::shared_ptr<platform::Client> platform;
    std::unique_ptr<Supervisor> supervisor;
};

TEST_F(SupervisorOverFakes, APassWritesTheRecordsDataAReloadStartsANewOneAndStopWithdraws) {
    LogCapture log(base::logger::Level::Info);
    const MetricGrowth written(base::metrics::kRowsWritten, "r-sup-node"),
        modelUndecodable(base::metrics::kUndecodableMessages, "r-sup-model"),
        nodeUndecodable(base::metrics::kUndecodableMessages, "r-sup-node");
    supervisor->Start();

    // The pass subscribes the node record's asset and the model's assets.
    ASSERT_EQ(broker->WaitSubscribed({"u1", "u2", "u3"}), (std::set<std::string>{"u1", "u2", "u3"}))
        << log.Text();
    EXPECT_EQ(opened.Items(), (std::vector<std::string>{"t_node", "t_model"}));
    ASSERT_TRUE(broker->Deliver("u1", {{"fields", {{"t1", 5}}}}));
    ASSERT_TRUE(broker->Deliver("u3", {{"fields", {{"t1", 7}}}}));
    ASSERT_TRUE(Eventually([&] { return db->Rows("t_node").size() == 1; }, 10s));
    ASSERT_TRUE(Eventually([&] { return db->Rows("t_model").size() == 1; }, 10s));
    EXPECT_EQ(Values("t_node", "v"), std::vector<Json>{5});
    EXPECT_EQ(db->Rows("t_model")[0], (sql::Row{{"dev", "u3"}, {"v", 7}}));
    EXPECT_EQ(written(), 1u);
    // An undecodable payload counts against the record of its asset.
    ASSERT_TRUE(broker->DeliverText("u2", "{"));
    EXPECT_EQ(modelUndecodable(), 1u);
    EXPECT_EQ(nodeUndecodable(), 0u);

    // A reload: the node record now takes u4 instead of u1.
    sim.PatchFixture(
        {{"resources",
          {{"gateway/gateway",
            {Record("r-sup-node", "t_node", {Map("v", "t1", "u4")}),
             Record("r-sup-model", "t_model",
                    {Map("dev", "", "", "m-sup", "deviceId"), Map("v", "t1", "", "m-sup")},
                    "model")}}}}});
    supervisor->reload();
    EXPECT_EQ(broker->WaitWithdrawn({"u1", "u2", "u3"}), (std::set<std::string>{"u1", "u2", "u3"}));
    ASSERT_EQ(broker->WaitSubscribed({"u2", "u3", "u4"}, 2),
              (std::set<std::string>{"u2", "u3", "u4"}))
        << log.Text();
    EXPECT_TRUE(log.WaitFor("msg=\"重启\"")) << log.Text();
    EXPECT_FALSE(broker->Deliver("u1", {{"fields", {{"t1", 6}}}}));
    ASSERT_TRUE(broker->Deliver("u4", {{"fields", {{"t1", 8}}}}));
    ASSERT_TRUE(Eventually([&] { return db->Rows("t_node").size() == 2; }, 10s));
    EXPECT_EQ(Values("t_node", "v"), (std::vector<Json>{5, 8}));
    EXPECT_EQ(opened.Size(), 4u) << "each pass opens the databases of its records";
    EXPECT_EQ(log.Count("msg=\"重启\""), 1u) << log.Text();

    // Stop withdraws every subscription and ends the supervisor at once.
    const auto stopping = std::chrono::steady_clock::now();
    supervisor->Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, 5s);
    EXPECT_EQ(broker->WaitWithdrawn({"u2", "u3", "u4"}),
              (std::set<std::string>{"u1", "u2", "u3", "u4"}));
    EXPECT_TRUE(broker->Subscribed().empty());
    EXPECT_FALSE(broker->Deliver("u4", {{"fields", {{"t1", 9}}}}));
    EXPECT_EQ(db->Rows("t_node").size(), 2u);
    EXPECT_EQ(log.Count("启动错误"), 0u) << log.Text();
}

// A database that could not be opened is not tried again by the next passes
// for a while, unless no record of a pass used it: then it is forgotten, and a
// record that names it again opens it at once.
TEST_F(SupervisorOverFakes, AFailedOpenIsForgottenOnceNoRecordUsesItsDatabase) {
    const auto withHost = [](const std::string& host) {
        Json r = Record("r-sup-prune", "t_prune", {Map("v", "t1", "u1")});
        r["settings"]["host"] = host;
        return Json{{"resources", {{"gateway/gateway", Json::array({r})}}}};
    };
    sim.PatchFixture(withHost("db.down"));
    rowferry::testing::Collector<std::string> hosts;  // the databases opened, in order
    Supervisor pruning(
        platform, std::make_unique<Engine>(platform, 100ms, 10, base::clock::System(), broker),
        [&](const records::GatewaySettings& s) -> base::Result<std::shared_ptr<sql::Writer>> {
            hosts.Add(s.Host);
            if (s.Host == "db.down") return base::Error{"connection refused"};
            return std::shared_ptr<sql::Writer>(db);
        });
    pruning.Start();
    size_t passes = 0;
    const auto pass = [&](const std::string& host) {
        sim.PatchFixture(withHost(host));
        if (passes > 0) pruning.reload();
        ++passes;
        ASSERT_EQ(broker->WaitSubscribed({"u1"}, passes), std::set<std::string>{"u1"});
    };
    ASSERT_NO_FATAL_FAILURE(pass("db.down"));
    ASSERT_NO_FATAL_FAILURE(pass("db.down"));  // failed lately: not waited for again
    ASSERT_NO_FATAL_FAILURE(pass("db.up"));
    ASSERT_NO_FATAL_FAILURE(pass("db.down"));  // forgotten: opened at once
    EXPECT_EQ(hosts.Items(), (std::vector<std::string>{"db.down", "db.up", "db.down"}));
    pruning.Stop();
}

// The rows kept through an outage pass to the next pass's job of the same
// record, database and table: none dropped, none twice, in order.
TEST_F(SupervisorOverFakes, AReloadDuringAnOutageKeepsTheKeptRows) {
    LogCapture log(base::logger::Level::Info);
    const MetricGrowth received(base::metrics::kMessagesReceived, "r-sup-node"),
        unreachable(base::metrics::kWritesUnreachable, "r-sup-node"),
        drops(base::metrics::kOutageDrops, "r-sup-node");
    supervisor->Start();
    ASSERT_EQ(broker->WaitSubscribed({"u1", "u2", "u3"}), (std::set<std::string>{"u1", "u2", "u3"}))
        << log.Text();
    db->Set(true);
    for (int v = 1; v <= 3; ++v) ASSERT_TRUE(broker->Deliver("u1", {{"fields", {{"t1", v}}}}));
    ASSERT_TRUE(Eventually([&] { return received() == 3 && unreachable() > 0; }, 10s));

    supervisor->reload();
    ASSERT_TRUE(log.WaitFor("msg=\"pass: ", 2)) << log.Text();
    db->Set(false);
    ASSERT_TRUE(Eventually([&] { return db->Rows("t_node").size() >= 3; }, 10s)) << log.Text();
    ASSERT_TRUE(broker->Deliver("u1", {{"fields", {{"t1", 4}}}}));
    ASSERT_TRUE(Eventually([&] { return db->Rows("t_node").size() >= 4; }, 10s)) << log.Text();
    EXPECT_EQ(Values("t_node", "v"), (std::vector<Json>{1, 2, 3, 4}));
    EXPECT_EQ(drops(), 0u);
    supervisor->Stop();
    EXPECT_EQ(log.Count("dropped"), 0u) << log.Text();
}

TEST_F(SupervisorOverFakes, StatusShowsEachRecordOfThePassAndHowThePassEnded) {
    LogCapture log;
    Json records = Json::array();
    records.push_back(Record("r-st-node", "t_st", {Map("v", "t1", "u1")}));
    records.push_back(Record("r-st-empty", "t_empty", {}));
    sim.PatchFixture({{"resources", {{"gateway/gateway", records}}}});
    EXPECT_EQ(supervisor->status().pass, "starting");
    EXPECT_EQ(supervisor->notReady(), "no pass over the gateway records has succeeded yet");

    supervisor->Start();
    ASSERT_EQ(broker->WaitSubscribed({"u1"}), (std::set<std::string>{"u1"})) << log.Text();
    ASSERT_TRUE(Eventually([&] { return supervisor->status().pass == "ok"; })) << log.Text();
    EXPECT_EQ(supervisor->notReady(), "");
    EXPECT_EQ(base::metrics::GetGauge(base::metrics::kPassOk).Value(), 1);
    ASSERT_TRUE(broker->Deliver("u1", {{"fields", {{"t1", 5}}}}));
    ASSERT_TRUE(Eventually([&] { return db->Rows("t_st").size() == 1; }, 10s));

    const SupervisorStatus s = supervisor->status();
    EXPECT_EQ(s.broker, "connected");
    ASSERT_EQ(s.records.size(), 2u);
    const RecordStatus& node = s.records[0];
    EXPECT_EQ(node.id, "r-st-node");
    EXPECT_EQ(node.name, "gw r-st-node");
    EXPECT_EQ(node.driver, "mysql");
    EXPECT_EQ(node.table, "t_st");
    EXPECT_EQ(node.mode, "per-message");
    EXPECT_EQ(node.state, "forwarding");
    EXPECT_GT(node.lastWrite, 0);
    EXPECT_EQ(node.keptRows, 0);
    const RecordStatus& empty = s.records[1];
    EXPECT_EQ(empty.id, "r-st-empty");
    EXPECT_EQ(empty.state, "skipped");
    EXPECT_EQ(empty.reason, "the record maps no data points");
    EXPECT_EQ(empty.lastWrite, 0);
    EXPECT_EQ(
        base::metrics::GetGauge(base::metrics::kRecords, {{base::metrics::kStateLabel, "skipped"}})
            .Value(),
        1);

    // A pass that fails: the state, its error and readiness follow.
    sim.PatchFixture({{"resources", {{"gateway/gateway", Json::array()}}}});
    supervisor->reload();
    ASSERT_TRUE(Eventually([&] { return supervisor->status().pass == "failed"; }, 10s))
        << log.Text();
    EXPECT_EQ(supervisor->status().lastError, "网关配置数组长度为0");
    EXPECT_TRUE(supervisor->status().records.empty());
    EXPECT_EQ(supervisor->notReady(),
              "the last pass over the gateway records failed: 网关配置数组长度为0");
    EXPECT_EQ(base::metrics::GetGauge(base::metrics::kPassOk).Value(), 0);
    supervisor->Stop();
}

TEST_F(SupervisorOverFakes, StopDuringThePauseAfterAFailedPassEndsAtOnce) {
    LogCapture log;
    sim.PatchFixture({{"resources", {{"gateway/gateway", Json::array()}}}});
    supervisor->Start();
    ASSERT_TRUE(log.WaitFor("msg=\"启动错误:网关配置数组长度为0; retrying in 10 s\""))
        << log.Text();
    // The next pass would come 10 seconds later.
    const auto stopping = std::chrono::steady_clock::now();
    supervisor->Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, 5s);
    EXPECT_EQ(opened.Size(), 0u);
    EXPECT_EQ(sim.Requests("/gateway/gateway/type/dbClient").size(), 1u);
}

}  // namespace
}  // namespace rowferry::forward
