// Isolation of gateway records by the built binary: a record whose database is
// down or silent, or whose template never ends, costs a healthy record on the
// same asset no row and does not keep the process from stopping; messages of
// one asset are written in order; a reload writes no message twice.
#include <gtest/gtest.h>

#include "e2e/forward_support.h"
#include "support/silent_listener.h"

namespace rowferry::testing {
namespace {

using Clock = std::chrono::steady_clock;

records::GatewaySettings Unreachable(records::GatewaySettings s, int port) {
    s.Host = "127.0.0.1";
    s.Port = port;
    return s;
}

TEST(Isolation, SickRecordsCostAHealthyRecordOnTheSameAssetNoRow) {
    Exec(kMariaDB, "DROP TABLE IF EXISTS iso_ok");
    Exec(kMariaDB, "CREATE TABLE iso_ok (id INT AUTO_INCREMENT PRIMARY KEY, seq BIGINT)");
    SilentListener silent;
    const records::GatewaySettings my = SettingsOf(kMariaDB), pg = SettingsOf(kPostgres);
    const Json tags = {{"messageType", "realData"}, {"tags", {Mapping("seq", "t1", "u-iso")}}};
    Json looping = tags;
    // Runs until its step budget is spent, a good part of a second per message.
    looping["template"] = "{{range 1000000000000}}{{end}}";
    PlatformSim sim(Fixture(Json::array({
        Record("r-iso-down", Unreachable(my, FreePort()), "iso_down", tags),
        Record("r-iso-silent", Unreachable(pg, silent.port()), "iso_silent", tags),
        Record("r-iso-loop", my, "iso_ok", looping),
        Record("r-iso-ok", my, "iso_ok", tags),
    })));
    const int mqtt = ServicePort("MQTT_PORT");
    Forwarder rowferry(sim, mqtt);
    ASSERT_TRUE(PublishUntil(mqtt, "u-iso", {{"t1", -1}}, [&] {
        return Count(kMariaDB, "iso_ok") > 0;
    })) << rowferry.Log();

    constexpr int kCount = 3000;
    PublishStream(mqtt, "u-iso", kCount, 300, [](int n) { return Json{{"t1", n}}; });
    const std::string all = "iso_ok WHERE seq >= 0";
    EXPECT_TRUE(Eventually([&] { return Count(kMariaDB, all) >= kCount; }, 30s))
        << Count(kMariaDB, all) << " rows\n"
        << rowferry.Log().substr(0, 20000);
    EXPECT_EQ(Count(kMariaDB, all), kCount);
    EXPECT_EQ(rowferry.Metric("rowferry_record_drops_total{gateway=\"r-iso-ok\"}"), 0u);
    EXPECT_EQ(Count(kMariaDB, "(SELECT DISTINCT seq FROM iso_ok WHERE seq >= 0) d"), kCount);

    // The looping template fails its messages, and what it could not take is
    // counted and reported.
    EXPECT_TRUE(rowferry.WaitLog("网关 gw r-iso-loop 启动错误:")) << rowferry.Log();
    EXPECT_TRUE(rowferry.WaitLog("网关 gw r-iso-loop 处理不及,丢弃数据")) << rowferry.Log();
    EXPECT_GT(rowferry.Metric("rowferry_record_drops_total{gateway=\"r-iso-loop\"}"), 0u);

    // A reload while the sick records hang: the next pass forwards at once.
    auto answer = rowferry.Http().Put("/rowferry/reload");
    ASSERT_TRUE(answer && answer->status == 200);
    ASSERT_TRUE(rowferry.WaitLog("msg=\"重启\""));
    const auto reloaded = Clock::now();
    EXPECT_TRUE(PublishUntil(mqtt, "u-iso", {{"t1", 100000}}, [&] {
        return Count(kMariaDB, "iso_ok WHERE seq = 100000") > 0;
    })) << rowferry.Log();
    EXPECT_LT(Clock::now() - reloaded, 10s);

    const auto signalled = Clock::now();
    EXPECT_EQ(rowferry.Terminate(10s), 0) << rowferry.Log();
    EXPECT_LT(Clock::now() - signalled, 10s);
}

TEST(Isolation, MessagesOfOneAssetAreWrittenInOrder) {
    Exec(kPostgres, "DROP TABLE IF EXISTS iso_order");
    Exec(kPostgres, "CREATE TABLE iso_order (id INT PRIMARY KEY, v BIGINT)");
    PlatformSim sim(Fixture(Json::array({Record("r-order", SettingsOf(kPostgres), "iso_order",
                                                {{"messageType", "realData"},
                                                 {"sendType", "update"},
                                                 {"tags", {Mapping("v", "t1", "u-ord")}}})})));
    const int mqtt = ServicePort("MQTT_PORT");
    Forwarder rowferry(sim, mqtt);
    ASSERT_TRUE(PublishUntil(mqtt, "u-ord", {{"t1", 0}}, [&] {
        return Count(kPostgres, "iso_order") > 0;
    })) << rowferry.Log();
    auto value = [&] { return One(kPostgres, "SELECT v FROM iso_order WHERE id = 1"); };
    const std::string handled = "rowferry_messages_received_total{gateway=\"r-order\"}";
    const std::string dropped = "rowferry_record_drops_total{gateway=\"r-order\"}";
    for (int round = 1; round <= 20; ++round) {
        const uint64_t before = rowferry.Metric(handled) + rowferry.Metric(dropped);
        PublishStream(mqtt, "u-ord", 1000, 500, [round](int n) {
            return Json{{"t1", round * 1000 + n}};
        });
        ASSERT_TRUE(Eventually(
            [&] { return rowferry.Metric(handled) + rowferry.Metric(dropped) >= before + 1000; },
            30s))
            << rowferry.Log().substr(0, 20000);
        EXPECT_EQ(value(), std::to_string(round * 1000 + 999)) << "round " << round;
    }
    EXPECT_EQ(rowferry.Metric(dropped), 0u);
}

TEST(Isolation, AReloadDuringAStreamWritesNoMessageTwice) {
    Exec(kMariaDB, "DROP TABLE IF EXISTS iso_reload");
    Exec(kMariaDB, "CREATE TABLE iso_reload (id INT AUTO_INCREMENT PRIMARY KEY, seq BIGINT)");
    PlatformSim sim(Fixture(Json::array(
        {Record("r-reload-stream", SettingsOf(kMariaDB), "iso_reload",
                {{"messageType", "realData"}, {"tags", {Mapping("seq", "t1", "u-rel")}}})})));
    const int mqtt = ServicePort("MQTT_PORT");
    Forwarder rowferry(sim, mqtt);
    ASSERT_TRUE(PublishUntil(mqtt, "u-rel", {{"t1", -1}}, [&] {
        return Count(kMariaDB, "iso_reload") > 0;
    })) << rowferry.Log();

    std::jthread reloads([&](std::stop_token st) {
        for (int i = 0; i < 3 && !st.stop_requested(); ++i) {
            std::this_thread::sleep_for(2s);  // spacing of the reloads within the stream
            auto answer = rowferry.Http().Put("/rowferry/reload");
            EXPECT_TRUE(answer && answer->status == 200);
        }
    });
    PublishStream(mqtt, "u-rel", 2000, 250, [](int n) { return Json{{"t1", n}}; });
    reloads.join();
    ASSERT_TRUE(rowferry.WaitLog("msg=\"重启\"", 3)) << rowferry.Log();
    // Messages after the last pass subscribed are written once more.
    ASSERT_TRUE(PublishUntil(mqtt, "u-rel", {{"t1", 100000}}, [&] {
        return Count(kMariaDB, "iso_reload WHERE seq = 100000") > 0;
    })) << rowferry.Log();
    const long long rows = Count(kMariaDB, "iso_reload WHERE seq BETWEEN 0 AND 1999");
    EXPECT_GT(rows, 1000);
    EXPECT_EQ(
        Count(kMariaDB, "(SELECT DISTINCT seq FROM iso_reload WHERE seq BETWEEN 0 AND 1999) d"),
        rows);
}

}  // namespace
}  // namespace rowferry::testing
