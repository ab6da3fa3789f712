// The forwarding supervisor of the built binary: failed passes retried every
// 10 seconds, and a reload that starts a new pass with changed records.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "e2e/forward_support.h"

namespace rowferry::testing {
namespace {

using Clock = std::chrono::steady_clock;

TEST(ForwardSupervisor, FailedPassesAreRetriedEveryTenSeconds) {
    PlatformSim sim(Fixture(Json::array()));
    Forwarder rowferry(sim, ServicePort("MQTT_PORT"));
    ASSERT_TRUE(rowferry.WaitLog("msg=\"启动错误:网关配置数组长度为0; retrying in 10 s\""))
        << rowferry.Log();
    const auto failed = Clock::now();
    const std::string log = rowferry.Log();
    const auto empty = log.find("level=error msg=\"网关配置数组长度为0\"");
    ASSERT_NE(empty, std::string::npos) << log;
    EXPECT_LT(empty, log.find("msg=\"启动错误:网关配置数组长度为0; retrying in 10 s\""));

    // A node-mode data column without asset uid fails the next pass.
    const Json noUid =
        Record("r-nouid", SettingsOf(kMariaDB), "fwd_nouid", {{"tags", {Mapping("a", "t-nouid")}}});
    sim.PatchFixture({{"resources", {{"gateway/gateway", {noUid}}}}});
    ASSERT_TRUE(rowferry.WaitLog(
        "msg=\"启动错误:数据点所属资产 t-nouid uid为空; retrying in 10 s\"", 1, 15s))
        << rowferry.Log();
    const auto retry = Clock::now() - failed;
    EXPECT_GE(retry, 9s);
    EXPECT_LE(retry, 12s);
    EXPECT_EQ(sim.Requests("/gateway/gateway/type/dbClient").size(), 2u);

    // The wait for the next pass ends at once on a termination signal.
    const auto signalled = Clock::now();
    EXPECT_EQ(rowferry.Terminate(5s), 0);
    EXPECT_LT(Clock::now() - signalled, 3s);
}

TEST(ForwardSupervisor, ReloadStartsANewPassWithTheChangedRecord) {
    for (const char* t : {"fwd_reload_a", "fwd_reload_b", "fwd_reload_twin"}) {
        Exec(kMariaDB, std::string("DROP TABLE IF EXISTS ") + t);
        Exec(kMariaDB,
             std::string("CREATE TABLE ") + t + " (id INT AUTO_INCREMENT PRIMARY KEY, v DOUBLE)");
    }
    const records::GatewaySettings my = SettingsOf(kMariaDB);
    const Json tags = {{"messageType", "realData"}, {"tags", {Mapping("v", "t1", "u-rl1")}}};
    // Two records on one asset: it is subscribed once.
    const Json twin = Record("r-twin", my, "fwd_reload_twin", tags);
    PlatformSim sim(Fixture({Record("r-reload", my, "fwd_reload_a", tags), twin}));
    const int mqtt = ServicePort("MQTT_PORT");
    Forwarder rowferry(sim, mqtt);
    ASSERT_TRUE(PublishUntil(mqtt, "u-rl1", {{"t1", 1}}, [] {
        return Count(kMariaDB, "fwd_reload_a") > 0 && Count(kMariaDB, "fwd_reload_twin") > 0;
    })) << rowferry.Log();

    sim.PatchFixture(
        {{"resources",
          {{"gateway/gateway", {Record("r-reload", my, "fwd_reload_b", tags), twin}}}}});
    const auto reloaded = Clock::now();
    auto answer = rowferry.Http().Put("/rowferry/reload");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(Json::parse(answer->body), Json::parse(R"({"message":"重启成功"})"));
    ASSERT_TRUE(rowferry.WaitLog("level=info msg=\"重启\"")) << rowferry.Log();
    ASSERT_TRUE(
        Eventually([&] { return sim.Requests("/gateway/gateway/type/dbClient").size() == 2; }));
    EXPECT_GE(Clock::now() - reloaded, 900ms);

    ASSERT_TRUE(PublishUntil(mqtt, "u-rl1", {{"t1", 2}}, [] {
        return Count(kMariaDB, "fwd_reload_b") > 0;
    })) << rowferry.Log();
    EXPECT_EQ(Count(kMariaDB, "fwd_reload_a WHERE v = 2"), 0);
    EXPECT_GT(Count(kMariaDB, "fwd_reload_twin WHERE v = 2"), 0);
    // The first pass had subscribed the asset once.
    EXPECT_EQ(rowferry.Count("msg=\"取消订阅, u-rl1\""), 1u) << rowferry.Log();
    EXPECT_EQ(rowferry.Terminate(10s), 0);
}

// A record that changes its database's host (the same server, reached as
// "127.0.0.1" and then as "localhost"): after the reload's pass, the pool of
// the old host is closed, so the server holds the new pool's connection alone.
TEST(ForwardSupervisor, APoolNoRecordUsesIsClosedAfterTheNextPass) {
    Exec(kMariaDB, "CREATE DATABASE IF NOT EXISTS rf_hop");
    Exec(kMariaDB, "DROP TABLE IF EXISTS rf_hop.hop_rows");
    Exec(kMariaDB, "CREATE TABLE rf_hop.hop_rows (v DOUBLE)");
    records::GatewaySettings my = SettingsOf(kMariaDB);
    my.DbName = "rf_hop";
    const Json tags = {{"messageType", "realData"}, {"tags", {Mapping("v", "t1", "u-hop")}}};
    PlatformSim sim(Fixture(Json::array({Record("r-hop", my, "hop_rows", tags)})));
    const int mqtt = ServicePort("MQTT_PORT");
    Forwarder rowferry(sim, mqtt);
    const std::string connections = "information_schema.PROCESSLIST WHERE DB = 'rf_hop'";
    ASSERT_TRUE(PublishUntil(mqtt, "u-hop", {{"t1", 1}}, [] {
        return Count(kMariaDB, "rf_hop.hop_rows") > 0;
    })) << rowferry.Log();
    EXPECT_EQ(Count(kMariaDB, connections), 1);

    my.Host = "localhost";
    sim.PatchFixture(
        {{"resources",
          {{"gateway/gateway", Json::array({Record("r-hop", my, "hop_rows", tags)})}}}});
    auto answer = rowferry.Http().Put("/rowferry/reload");
    ASSERT_TRUE(answer && answer->status == 200);
    ASSERT_TRUE(PublishUntil(mqtt, "u-hop", {{"t1", 2}}, [] {
        return Count(kMariaDB, "rf_hop.hop_rows WHERE v = 2") > 0;
    })) << rowferry.Log();
    EXPECT_TRUE(Eventually([&] { return Count(kMariaDB, connections) == 1; }, 10s))
        << Count(kMariaDB, connections) << " connections";
    EXPECT_EQ(rowferry.Terminate(10s), 0);
}

TEST(ForwardSupervisor, FiftyParallelReloadsRunAtMostTwoPasses) {
    Exec(kMariaDB, "DROP TABLE IF EXISTS fwd_reload_many");
    Exec(kMariaDB, "CREATE TABLE fwd_reload_many (id INT AUTO_INCREMENT PRIMARY KEY, v DOUBLE)");
    PlatformSim sim(Fixture(Json::array(
        {Record("r-many", SettingsOf(kMariaDB), "fwd_reload_many",
                {{"messageType", "realData"}, {"tags", {Mapping("v", "t1", "u-many")}}})})));
    const int mqtt = ServicePort("MQTT_PORT");
    Forwarder rowferry(sim, mqtt);
    const std::string reads = "/gateway/gateway/type/dbClient";
    ASSERT_TRUE(PublishUntil(mqtt, "u-many", {{"t1", 1}}, [] {
        return Count(kMariaDB, "fwd_reload_many") > 0;
    })) << rowferry.Log();
    ASSERT_EQ(sim.Requests(reads).size(), 1u);

    std::atomic<int> answered{0};
    {
        std::vector<std::jthread> callers;
        for (int i = 0; i < 50; ++i) {
            callers.emplace_back([&] {
                auto answer = rowferry.Http().Put("/rowferry/reload");
                if (answer && answer->status == 200) ++answered;
            });
        }
    }
    EXPECT_EQ(answered.load(), 50);
    // The pass that follows forwards again.
    ASSERT_TRUE(PublishUntil(mqtt, "u-many", {{"t1", 2}}, [] {
        return Count(kMariaDB, "fwd_reload_many WHERE v = 2") > 0;
    })) << rowferry.Log();
    // A pass follows a reload after 1 s: a window of three more shows any late one.
    std::this_thread::sleep_for(3s);
    const size_t passes = sim.Requests(reads).size() - 1;
    EXPECT_GE(passes, 1u);
    EXPECT_LE(passes, 2u) << rowferry.Log();
    EXPECT_EQ(rowferry.Terminate(10s), 0);
}

}  // namespace
}  // namespace rowferry::testing
