// Forwarding by the built binary through outages: a database that is down for
// a few seconds, and a platform that stops answering. The database is a private
// MariaDB of this test, so that stopping it disturbs no other test.
#include <gtest/gtest.h>

#include "e2e/forward_support.h"
#include "support/private_servers.h"

namespace rowferry::testing {
namespace {

// A table made in the private MariaDB of a test, and the count of its rows
// that match a condition (-1 while the database cannot be reached).
class PrivateTable {
  public:
    PrivateTable(const PrivateServers& servers, std::string name, const std::string& columns)
        : db(servers.SettingsOf(kMariaDB)), name_(std::move(name)) {
        auto session = open();
        if (!session) throw std::runtime_error(session.error().text());
        **session << "CREATE TABLE " + name_ + " (" + columns + ")";
    }

    long long Count(const std::string& where) const {
        long long n = -1;
        auto session = open();
        if (session)
            **session << "SELECT COUNT(*) FROM " + name_ + " WHERE " + where, soci::into(n);
        return n;
    }

    const records::GatewaySettings db;

  private:
    base::Result<std::unique_ptr<soci::session>> open() const {
        return sql::OpenSession(
            {sql::Dialect::MySQL, db.Host, db.Port, db.Username, db.Password, db.DbName});
    }

    std::string name_;
};

TEST(ForwardOutage, RowsAppearAgainAfterTheDatabaseReturnsAndWithoutThePlatform) {
    PrivateServers servers("mariadb");
    const PrivateTable table(servers, "fwd_outage",
                             "id INT AUTO_INCREMENT PRIMARY KEY, a DOUBLE, b DOUBLE");
    const records::GatewaySettings& db = table.db;
    auto count = [&](const std::string& where) { return table.Count(where); };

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

// SIGHUP starts a new pass, as PUT /rowferry/reload does, and the rows kept
// through a database outage pass to the new pass's job of the same record:
// once the database is back every message is a row, none twice, and
// forwarding goes on.
TEST(ForwardOutage, AReloadDuringAnOutageKeepsTheKeptRows) {
    PrivateServers servers("mariadb");
    const PrivateTable table(servers, "fwd_reload", "id INT AUTO_INCREMENT PRIMARY KEY, a DOUBLE");
    const records::GatewaySettings& db = table.db;
    auto count = [&](const std::string& where) { return table.Count(where); };
    PlatformSim sim(Fixture(Json::array(
        {Record("r-reload", db, "fwd_reload",
                {{"messageType", "realData"}, {"tags", {Mapping("a", "t1", "u-reload")}}})})));
    const int mqtt = ServicePort("MQTT_PORT");
    Forwarder rowferry(sim, mqtt);
    ASSERT_TRUE(PublishUntil(mqtt, "u-reload", {{"t1", 1}}, [&] { return count("a = 1") > 0; }))
        << rowferry.Log();
    const std::string records = "/gateway/gateway/type/dbClient";
    const size_t readsBefore = sim.Requests(records).size();

    auto metric = [&](const std::string& name) {
        return rowferry.Metric(name + "{gateway=\"r-reload\"}");
    };
    const uint64_t received = metric("rowferry_messages_received_total");
    servers.Restart("mariadb", [&] {
        for (int v = 2; v <= 6; ++v) Publish(mqtt, "u-reload", {{"t1", v}});
        ASSERT_TRUE(Eventually([&] { return metric("rowferry_writes_unreachable_total") > 0; }))
            << rowferry.Log();
        ASSERT_TRUE(Eventually([&] {
            return metric("rowferry_messages_received_total") >= received + 5;
        })) << rowferry.Log();
        ::kill(rowferry.Pid(), SIGHUP);
        // The new pass reads the records again and starts its job while the
        // database is still down.
        ASSERT_TRUE(Eventually([&] { return sim.Requests(records).size() > readsBefore; }))
            << rowferry.Log();
        ASSERT_TRUE(rowferry.WaitLog("msg=\"SIGHUP: reloading\"")) << rowferry.Log();
        ASSERT_TRUE(rowferry.WaitLog("msg=\"重启\"")) << rowferry.Log();
        std::this_thread::sleep_for(2s);  // the outage goes on under the new pass
    });
    ASSERT_TRUE(Eventually([&] { return count("a BETWEEN 2 AND 6") == 5; }, 30s))
        << rowferry.Log() << count("a BETWEEN 2 AND 6");
    for (int v = 2; v <= 6; ++v) EXPECT_EQ(count("a = " + std::to_string(v)), 1) << v;
    EXPECT_EQ(metric("rowferry_outage_drops_total"), 0u);
    EXPECT_EQ(rowferry.Count("dropped"), 0u) << rowferry.Log();

    // Forwarding goes on in the new pass.
    ASSERT_TRUE(PublishUntil(mqtt, "u-reload", {{"t1", 7}}, [&] { return count("a = 7") > 0; }))
        << rowferry.Log();
    EXPECT_EQ(rowferry.Wait(0ms), std::nullopt) << "SIGHUP does not end the process";
}

}  // namespace
}  // namespace rowferry::testing
