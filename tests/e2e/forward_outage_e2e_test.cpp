// Forwarding by the built binary through outages: a database that is down for
// a few seconds, and a platform that stops answering. The database is a private
// MariaDB of this test, so that stopping it disturbs no other test.
#include <gtest/gtest.h>

#include "e2e/forward_support.h"
#include "support/private_servers.h"

namespace rowferry::testing {
namespace {

TEST(ForwardOutage, RowsAppearAgainAfterTheDatabaseReturnsAndWithoutThePlatform) {
    PrivateServers servers("mariadb");
    records::GatewaySettings db;
    db.DriverName = "mysql";
    db.Host = servers.Get("SERVICES_HOST");
    db.Port = std::stoll(servers.Get("MARIADB_PORT"));
    db.Username = servers.Get("MARIADB_USER");
    db.Password = servers.Get("MARIADB_PASSWORD");
    db.DbName = servers.Get("MARIADB_DB");
    const sql::ConnectParams params{sql::Dialect::MySQL, db.Host,     db.Port,
                                    db.Username,         db.Password, db.DbName};
    auto count = [&](const std::string& where) {
        long long n = -1;
        auto session = sql::OpenSession(params);
        if (session) **session << "SELECT COUNT(*) FROM fwd_outage WHERE " + where, soci::into(n);
        return n;
    };
    {
        auto session = sql::OpenSession(params);
        ASSERT_TRUE(session) << session.error().text();
        **session
            << "CREATE TABLE fwd_outage (id INT AUTO_INCREMENT PRIMARY KEY, a DOUBLE, b DOUBLE)";
    }

    auto sim = std::make_unique<PlatformSim>(Fixture(
        Json::array(
            {Record("r-outage", db, "fwd_outage",
                    {{"messageType", "realData"},
                     {"tags", {Mapping("a", "t1", "u-out1"), Mapping("b", "t1", "u-out2")}}})}),
        Json::array(), {{{"uid", "u-out2"}, {"tagId", "t1"}, {"time", 1}, {"value", 42}}}));
    const int mqtt = ServicePort("MQTT_PORT");
    Forwarder rowferry(*sim, mqtt);
    ASSERT_TRUE(PublishUntil(mqtt, "u-out1", {{"t1", 1}}, [&] {
        return count("a = 1 AND b = 42") > 0;
    })) << rowferry.Log();

    // Messages while the database is down for a few seconds: their rows are
    // kept, the failed tries logged and counted, and the rows written in order
    // once it is back.
    auto metric = [&](const std::string& name) {
        auto m = rowferry.Diagnostics().Get("/metrics");
        const std::string key = name + "{gateway=\"r-outage\"} ";
        const auto at = m ? m->body.find(key) : std::string::npos;
        return at == std::string::npos ? 0 : std::stoll(m->body.substr(at + key.size()));
    };
    servers.Restart("mariadb", [&] {
        Publish(mqtt, "u-out1", {{"t1", 2}});
        ASSERT_TRUE(Eventually([&] { return metric("rowferry_writes_unreachable_total") > 0; }))
            << rowferry.Log();
        std::this_thread::sleep_for(2s);  // the length of the outage, not a wait for an event
        Publish(mqtt, "u-out1", {{"t1", 3}});
    });
    EXPECT_NE(rowferry.Log().find("error: "), std::string::npos) << rowferry.Log();
    EXPECT_NE(rowferry.Log().find("msg=\"gateway gw r-outage (r-outage): "), std::string::npos)
        << rowferry.Log();

    ASSERT_TRUE(Eventually([&] { return count("a = 3") > 0; })) << rowferry.Log();
    EXPECT_EQ(count("a = 2"), 1);
    EXPECT_EQ(count("a >= 2 AND id < (SELECT id FROM fwd_outage WHERE a = 3)"), 1);
    EXPECT_EQ(metric("rowferry_write_errors_total"), 0);
    EXPECT_EQ(metric("rowferry_outage_drops_total"), 0);

    // Without the platform, rows hold what the messages carry.
    sim.reset();
    ASSERT_TRUE(PublishUntil(mqtt, "u-out1", {{"t1", 4}}, [&] { return count("a = 4") > 0; }))
        << rowferry.Log();
    EXPECT_EQ(count("a = 4 AND b IS NULL"), count("a = 4"));
    EXPECT_NE(rowferry.Log().find("msg=\"查找资产最新数值错误:"), std::string::npos);
}

}  // namespace
}  // namespace rowferry::testing
