// TLS to databases by the built binary: MariaDB and PostgreSQL servers of this
// test that take TLS connections only (certificate for "localhost" from a CA
// made for the run). Each case forwards one asset into both databases under
// one database.sslMode and database.sslRootCert.
#include <gtest/gtest.h>

#include "e2e/forward_support.h"
#include "support/private_servers.h"

namespace rowferry::testing {
namespace {

// Runs one forwarding attempt for each row of a table of TLS settings. For each row it recreates
// an empty tls_rows table in both servers over its own sessions, starts a new simulator and
// forwarder whose records carry that row's host, and publishes readings over MQTT. An empty
// refusal list means that rows must reach both databases; otherwise the log must hold each listed
// reason and both tables must stay empty. The test's own sessions go to localhost whatever the
// case, so the tables can be prepared and counted even where the forwarder is refused.
TEST(DatabaseTls, ForwardingUnderEachModeAgainstServersThatRequireTls) {
    PrivateServers servers("mariadb postgres", true);
    const std::string ca = servers.Get("TLS_CA");
    const struct {
        const char* name;
        std::string host;
        std::map<std::string, std::string> env;
        // A part of the MariaDB and of the PostgreSQL error lines; none: rows are written.
        std::vector<std::string> refused;
    } cases[] = {
        {"the defaults", "localhost", {}, {}},
        {"verify-full",
         "localhost",
         {{"DATABASE.SSLMODE", "verify-full"}, {"DATABASE.SSLROOTCERT", ca}},
         {}},
        {"verify-full, another CA",
         "localhost",
         {{"DATABASE.SSLMODE", "verify-full"},
          {"DATABASE.SSLROOTCERT", servers.Get("TLS_OTHER_CA")}},
         {"self-signed certificate in certificate chain (server at localhost:",
          "certificate verify failed"}},
        {"verify-full, another name",
         "127.0.0.1",
         {{"DATABASE.SSLMODE", "verify-full"}, {"DATABASE.SSLROOTCERT", ca}},
         {"Validation of SSL server certificate failed (server at 127.0.0.1:",
          "does not match host name"}},
        {"disable",
         "127.0.0.1",
         {{"DATABASE.SSLMODE", "disable"}},
         {"Access denied for user", "no pg_hba.conf entry for host"}},
    };
    const int mqtt = ServicePort("MQTT_PORT");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Json records = Json::array();
        for (const SqlServer* db : {&kMariaDB, &kPostgres}) {
            auto s = servers.SettingsOf(*db);
            s.Host = c.host;
            records.push_back(
                Record("r-tls-" + db->env, s, "tls_rows",
                       {{"messageType", "realData"}, {"tags", {Mapping("seq", "t1", "u-tls")}}}));
            auto plain = servers.SettingsOf(*db);
            auto session = sql::OpenSession({db->dialect, "localhost", plain.Port, plain.Username,
                                             plain.Password, plain.DbName});
            // A failure here returns from the test and skips the remaining cases, as the
            // statements below dereference the session.
            ASSERT_TRUE(session) << session.error().text();
            **session << "DROP TABLE IF EXISTS tls_rows";
            **session << "CREATE TABLE tls_rows (seq BIGINT)";
        }
        PlatformSim sim(Fixture(records));
        Forwarder rowferry(sim, mqtt, "info", c.env);
        const auto rows = [&](const SqlServer& db) {
            auto plain = servers.SettingsOf(db);
            auto session = sql::OpenSession({db.dialect, "localhost", plain.Port, plain.Username,
                                             plain.Password, plain.DbName});
            // Stays -1 when no session opens, so a server that cannot be asked fails the checks
            // for 0 below instead of passing as an empty table.
            long long n = -1;
            if (session) **session << "SELECT COUNT(*) FROM tls_rows", soci::into(n);
            return n;
        };
        if (c.refused.empty()) {
            EXPECT_TRUE(PublishUntil(mqtt, "u-tls", {{"t1", 1}}, [&] {
                return rows(kMariaDB) > 0 && rows(kPostgres) > 0;
            })) << rowferry.Log();
            continue;
        }
        // Each pool's failure names its database's host; nothing is written.
        for (const char* kind : {"mysql", "postgres"}) {
            EXPECT_TRUE(
                rowferry.WaitLog(std::string("soci数据库链接池初始化失败:dirverName=") + kind))
                << rowferry.Log();
        }
        // Gives the forwarder something to write; without messages, empty tables would prove
        // nothing about the refusal.
        for (int i = 0; i < 3; ++i) Publish(mqtt, "u-tls", {{"t1", i}});
        for (const auto& reason : c.refused) {
            EXPECT_TRUE(rowferry.WaitLog(reason)) << reason << "\n" << rowferry.Log();
        }
        // The wait is expected to run out, which leaves a late row time to show up. A count of -1
        // is not above 0 either, hence the exact checks that follow.
        EXPECT_FALSE(Eventually([&] { return rows(kMariaDB) > 0 || rows(kPostgres) > 0; }, 2s));
        EXPECT_EQ(rows(kMariaDB), 0);
        EXPECT_EQ(rows(kPostgres), 0);
    }
}

}  // namespace
}  // namespace rowferry::testing
