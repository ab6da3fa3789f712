// A SQL Server that accepts connections and never answers, against the built
// binary: its HTTP calls fail at the connect time-out and free their slots, and
// a record writing there holds up neither another record nor the stop.
#include <gtest/gtest.h>

#include <future>

#include "e2e/forward_support.h"
#include "support/silent_listener.h"

namespace rowferry::testing {
namespace {

using Clock = std::chrono::steady_clock;

struct Answer {
    int status = 0;
    std::string body;
    Clock::duration took{};
};

// Settings of a SQL Server at `host` (always on port 1433).
records::GatewaySettings SqlServerAt(const std::string& host) {
    records::GatewaySettings s;
    s.DriverName = "sqlserver";
    s.Host = host;
    s.Port = 1433;
    s.Username = "u";
    s.Password = "p";
    s.DbName = "d";
    return s;
}

TEST(SilentSqlServer, DebugAndColumnsFailAtTheConnectTimeOutAndFreeTheirSlots) {
    auto silent = SilentListener::OnPort(1433);
    PlatformSim sim(Fixture(Json::array()));
    Forwarder rowferry(sim, ServicePort("MQTT_PORT"), "info",
                       {{"DATABASE.CONNECTTIMEOUT", "2"}, {"HTTP.SLOWCALLS", "4"}});
    const Json debug = {{"settings", SqlServerAt(silent->host())}};
    const std::string columns = "/rowferry/columns?driverName=sqlserver&host=" + silent->host() +
                                "&port=1433&username=u&password=p&dbName=d&tableName=t";
    // The slots' worth of calls at once, half of each kind.
    std::vector<std::future<Answer>> calls;
    for (int i = 0; i < 4; ++i) {
        calls.push_back(std::async(std::launch::async, [&, i] {
            auto http = rowferry.Http();
            const auto start = Clock::now();
            auto res = i % 2 == 0 ? http.Post("/rowferry/debug", debug.dump(), "application/json")
                                  : http.Get(columns);
            Answer a;
            a.took = Clock::now() - start;
            if (res) a = {res->status, res->body, a.took};
            return a;
        }));
    }
    for (int i = 0; i < 4; ++i) {
        const Answer a = calls[i].get();
        EXPECT_EQ(a.status, 400) << a.body;
        EXPECT_NE(a.body.find(i % 2 == 0 ? "ping数据库失败" : "连接数据库失败"), std::string::npos)
            << a.body;
        EXPECT_GE(a.took, std::chrono::seconds(2));
        EXPECT_LT(a.took, std::chrono::seconds(6));
    }
    EXPECT_GE(silent->Accepted(), 4u);
    // Every slot is free again: a call to a database that refuses at once is served.
    records::GatewaySettings refused = SqlServerAt("127.0.0.1");
    refused.DriverName = "mysql";
    refused.Port = FreePort();
    auto after = rowferry.Http().Post("/rowferry/debug", Json{{"settings", refused}}.dump(),
                                      "application/json");
    ASSERT_TRUE(after);
    EXPECT_EQ(after->status, 400);
    EXPECT_NE(after->body.find("ping数据库失败"), std::string::npos) << after->body;
}

TEST(SilentSqlServer, ARecordWritingThereHoldsUpNeitherAnotherRecordNorTheStop) {
    Exec(kMariaDB, "DROP TABLE IF EXISTS ms_ok");
    Exec(kMariaDB, "CREATE TABLE ms_ok (seq BIGINT)");
    auto silent = SilentListener::OnPort(1433);
    const Json tags = {{"messageType", "realData"}, {"tags", {Mapping("seq", "t1", "u-ms")}}};
    PlatformSim sim(Fixture(Json::array({
        Record("r-ms-silent", SqlServerAt(silent->host()), "ms_rows", tags),
        Record("r-ms-ok", SettingsOf(kMariaDB), "ms_ok", tags),
    })));
    const int mqtt = ServicePort("MQTT_PORT");
    Forwarder rowferry(sim, mqtt, "info", {{"DATABASE.CONNECTTIMEOUT", "2"}});
    ASSERT_TRUE(PublishUntil(mqtt, "u-ms", {{"t1", 0}}, [&] {
        return Count(kMariaDB, "ms_ok") > 0;
    })) << rowferry.Log();
    // Its own loop keeps taking messages while each write waits for the time-out.
    for (int n = 1; n <= 5; ++n) Publish(mqtt, "u-ms", {{"t1", n}});
    EXPECT_TRUE(Eventually([&] { return Count(kMariaDB, "ms_ok WHERE seq >= 1") == 5; }, 20s))
        << rowferry.Log();
    EXPECT_GE(silent->Accepted(), 1u);
    const auto start = Clock::now();
    EXPECT_EQ(rowferry.Terminate(10s), 0);
    EXPECT_LT(Clock::now() - start, 10s);
}

}  // namespace
}  // namespace rowferry::testing
