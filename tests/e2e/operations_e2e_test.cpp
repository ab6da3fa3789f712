// What an operator watches on the built binary: readiness on the diagnostics
// listener, the status of the records on the HTTP interface, and the gauges of
// /metrics moving while a database hangs or is down.
#include <gtest/gtest.h>

#include "e2e/forward_support.h"
#include "support/private_servers.h"

namespace rowferry::testing {
namespace {

// The value of one series on /metrics (`name{labels}`), or none when absent.
std::optional<double> Series(const Forwarder& f, const std::string& series) {
    // The metrics are fetched anew on each call, so callers can poll this function until a value
    // changes.
    auto m = f.Diagnostics().Get("/metrics");
    if (!m) return std::nullopt;
    // The newline ties the match to the start of a line and the space ends the series name. For
    // rowferry_pass_ok this passes over a "# TYPE rowferry_pass_ok gauge" line and any longer name
    // that begins the same way.
    const std::string key = "\n" + series + " ";
    const auto at = m->body.find(key);
    if (at == std::string::npos) return std::nullopt;
    // The conversion stops at the first character that is not part of a number, so the lines after
    // the value do no harm: "1\nrowferry_..." gives 1.
    return std::stod(m->body.substr(at + key.size()));
}

// An absent series and a failed request both read as -1. A wait for "> 0", ">= 1" or "== 0"
// therefore goes on instead of taking a missing gauge for a zero.
double Gauge(const Forwarder& f, const std::string& name, const std::string& record) {
    return Series(f, name + "{gateway=\"" + record + "\"}").value_or(-1);
}

Json Status(const Forwarder& f) {
    auto res = f.Http().Get("/rowferry/status");
    // A failed request gives null and not an exception, and RecordOf passes that null on.
    if (!res || res->status != 200) return nullptr;
    return Json::parse(res->body);
}

// The status of record `id`, null when it is not listed.
Json RecordOf(const Json& status, const std::string& id) {
    if (!status.is_object()) return nullptr;
    for (const auto& r : status["records"]) {
        if (r["id"] == id) return r;
    }
    return nullptr;
}

TEST(Operations, ReadyOnlyOnceAPassSucceeds) {
    // The table ops_ready is not created here: readiness follows from the pass over the records,
    // and this test publishes no message that would need the table.
    const Json record =
        Record("r-ready", SettingsOf(kMariaDB), "ops_ready",
               {{"messageType", "realData"}, {"tags", {Mapping("v", "t1", "u-rdy")}}});
    Json fixture = Fixture(Json::array({record}));
    // The platform answers the records with a failure until the route goes.
    fixture["routes"] = {{{"method", "*"},
                          {"path", "/gateway/gateway/type/dbClient"},
                          {"status", 503},
                          {"body", "platform unavailable"}}};
    PlatformSim sim(fixture);
    Forwarder rowferry(sim, ServicePort("MQTT_PORT"));

    // Health is asked for while the platform still fails. It has to be 200 then, whereas readiness
    // is 503.
    auto healthz = rowferry.Diagnostics().Get("/healthz");
    ASSERT_TRUE(healthz);
    EXPECT_EQ(healthz->status, 200);
    // The log line shows that a pass has failed. Without this wait, readiness could be asked for
    // before there was a failure to report.
    ASSERT_TRUE(rowferry.WaitLog("msg=\"启动错误:")) << rowferry.Log();
    auto down = rowferry.Diagnostics().Get("/readyz");
    ASSERT_TRUE(down);
    EXPECT_EQ(down->status, 503);
    EXPECT_NE(down->body.find("not ready: the last pass over the gateway records failed: "),
              std::string::npos)
        << down->body;
    // The optional is compared directly, so an absent series fails the check just as a wrong value
    // does.
    EXPECT_EQ(Series(rowferry, "rowferry_pass_ok"), 0);
    const Json failed = Status(rowferry);
    EXPECT_EQ(failed["pass"]["state"], "failed") << failed;
    EXPECT_NE(failed["pass"]["lastError"], "") << failed;

    // Emptying the routes takes the 503 answer away. The process is not restarted, so it has to
    // become ready through a later pass of its own.
    sim.PatchFixture({{"routes", Json::array()}});
    ASSERT_TRUE(Eventually(
        [&] {
            auto r = rowferry.Diagnostics().Get("/readyz");
            return r && r->status == 200;
        },
        15s))
        << rowferry.Log();
    EXPECT_EQ(rowferry.Diagnostics().Get("/readyz")->body, "ready\n");
    EXPECT_EQ(Series(rowferry, "rowferry_pass_ok"), 1);
    EXPECT_EQ(Status(rowferry)["pass"]["state"], "ok");
}

TEST(Operations, StatusShowsASkippedRecordBesideAForwardingOne) {
    Exec(kMariaDB, "DROP TABLE IF EXISTS ops_status");
    Exec(kMariaDB, "CREATE TABLE ops_status (id INT AUTO_INCREMENT PRIMARY KEY, v DOUBLE)");
    // Only the driver name differs from working settings, so the skip can have no other cause.
    records::GatewaySettings sqlite = SettingsOf(kMariaDB);
    sqlite.DriverName = "sqlite3";
    // Both records take the same value of the same asset. Each published message thus concerns the
    // skipped record too, and its zero counts below mean that it wrote nothing, not that nothing
    // came.
    const Json tags = {{"messageType", "realData"}, {"tags", {Mapping("v", "t1", "u-st")}}};
    PlatformSim sim(Fixture({Record("r-fwd", SettingsOf(kMariaDB), "ops_status", tags),
                             Record("r-skip", sqlite, "ops_skipped", tags)}));
    const int mqtt = ServicePort("MQTT_PORT");
    Forwarder rowferry(sim, mqtt);
    ASSERT_TRUE(PublishUntil(mqtt, "u-st", {{"t1", 1}}, [] {
        return Count(kMariaDB, "ops_status") > 0;
    })) << rowferry.Log();

    Json status;
    // The row can be seen in the table before the process has noted the write, so the status is
    // polled until the time of the last write is a string.
    ASSERT_TRUE(Eventually([&] {
        status = Status(rowferry);
        return RecordOf(status, "r-fwd").value("lastWrite", Json()).is_string();
    })) << status;
    EXPECT_EQ(status["broker"], "connected");
    EXPECT_EQ(status["pass"]["state"], "ok");
    EXPECT_TRUE(status["version"].is_string() && status["version"] != "") << status;
    EXPECT_GE(status["uptimeSeconds"].get<int64_t>(), 0);
    const Json fwd = RecordOf(status, "r-fwd");
    EXPECT_EQ(fwd["name"], "gw r-fwd");
    EXPECT_EQ(fwd["driver"], "mysql");
    EXPECT_EQ(fwd["table"], "ops_status");
    EXPECT_EQ(fwd["mode"], "per-message");
    EXPECT_EQ(fwd["state"], "forwarding");
    EXPECT_EQ(fwd["lastError"], "");
    EXPECT_EQ(fwd["keptRows"], 0);
    EXPECT_EQ(fwd["drops"], 0);
    const Json skip = RecordOf(status, "r-skip");
    EXPECT_EQ(skip["state"], "skipped") << status;
    EXPECT_EQ(skip["reason"], "database kind \"sqlite3\" is not written") << status;
    // A record that has never written shows null here, while its timestamp series on the metrics
    // page shows 0.
    EXPECT_TRUE(skip["lastWrite"].is_null()) << status;

    // The skipped record keeps its series; the states, the build and the
    // process are on /metrics beside the write durations.
    for (const auto& [series, value] : std::vector<std::pair<std::string, double>>{
             {"rowferry_rows_written_total{gateway=\"r-skip\"}", 0},
             {"rowferry_record_queue_messages{gateway=\"r-skip\"}", 0},
             {"rowferry_outage_rows{gateway=\"r-skip\"}", 0},
             {"rowferry_last_write_timestamp_seconds{gateway=\"r-skip\"}", 0},
             {"rowferry_records{state=\"forwarding\"}", 1},
             {"rowferry_records{state=\"skipped\"}", 1},
             {"rowferry_records{state=\"waiting\"}", 0},
             {"rowferry_pass_ok", 1},
             {"rowferry_build_info{version=\"" + status["version"].get<std::string>() + "\"}",
              1}}) {
        // The three state series add up to the two records of the fixture: one forwarding, one
        // skipped, none waiting.
        EXPECT_EQ(Series(rowferry, series), value) << series;
    }
    // These values depend on the machine and the run, so they are only required to be above zero.
    for (const char* positive :
         {"rowferry_write_duration_seconds_count{gateway=\"r-fwd\"}",
          "rowferry_write_duration_seconds_bucket{gateway=\"r-fwd\",le=\"+Inf\"}",
          "process_resident_memory_bytes", "process_open_fds", "process_start_time_seconds",
          "process_max_fds", "process_threads"}) {
        EXPECT_GT(Series(rowferry, positive).value_or(0), 0) << positive;
    }
    // A short run may have used too little processor time to count, so only the presence of this
    // series is checked.
    EXPECT_TRUE(Series(rowferry, "process_cpu_seconds_total").has_value());
    EXPECT_EQ(rowferry.Terminate(10s), 0);
}

TEST(Operations, TheQueueGrowsWhileADatabaseHangsAndTheLastWriteAdvances) {
    Exec(kMariaDB, "DROP TABLE IF EXISTS ops_hang");
    Exec(kMariaDB, "CREATE TABLE ops_hang (id INT AUTO_INCREMENT PRIMARY KEY, v DOUBLE)");
    PlatformSim sim(Fixture(Json::array(
        {Record("r-hang", SettingsOf(kMariaDB), "ops_hang",
                {{"messageType", "realData"}, {"tags", {Mapping("v", "t1", "u-hang")}}})})));
    const int mqtt = ServicePort("MQTT_PORT");
    // The statement timeout is set so that the INSERT held up by the table lock keeps waiting
    // until the lock goes, rather than being given up.
    Forwarder rowferry(sim, mqtt, "info", {{"DATABASE.STATEMENTTIMEOUT", "120"}});
    ASSERT_TRUE(PublishUntil(mqtt, "u-hang", {{"t1", 1}}, [] {
        return Count(kMariaDB, "ops_hang") > 0;
    })) << rowferry.Log();
    // The gauge is awaited separately, because the row may be visible in the table before the
    // gauge is set.
    ASSERT_TRUE(Eventually(
        [&] { return Gauge(rowferry, "rowferry_last_write_timestamp_seconds", "r-hang") > 0; }));
    // Publishing was repeated until a row appeared, so there may be more than one row by now. The
    // later check counts from this number and not from 1.
    const long long before = Count(kMariaDB, "ops_hang");
    const double firstWrite = Gauge(rowferry, "rowferry_last_write_timestamp_seconds", "r-hang");
    // The gauge holds seconds since the Unix epoch. The margin of 30 leaves room for a slow run
    // but would catch milliseconds or an uptime.
    EXPECT_NEAR(firstWrite,
                static_cast<double>(std::chrono::duration_cast<std::chrono::seconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count()),
                30);

    {
        // The table is locked: the loop's next write waits, and what follows
        // it waits in the record's queue.
        auto lock = Connect(kMariaDB);
        *lock << "LOCK TABLES ops_hang WRITE";
        // This is the one write that reaches the database and blocks. The lock belongs to the
        // session in this block and goes when that session closes at the block's end.
        Publish(mqtt, "u-hang", {{"t1", 2}});
        // The server's process list shows the INSERT once it is waiting. Only from then on are
        // later messages sure to find the writer busy and stay in the queue.
        ASSERT_TRUE(Eventually([] {
            return One(kMariaDB,
                       "SELECT COUNT(*) FROM information_schema.processlist WHERE info LIKE "
                       "'INSERT INTO%ops_hang%'") != "0";
        })) << rowferry.Log();
        // The values 3, 4, 5 and 6 make the four messages that the gauge has to show.
        for (int v = 3; v <= 6; ++v) Publish(mqtt, "u-hang", {{"t1", v}});
        ASSERT_TRUE(Eventually([&] {
            return Gauge(rowferry, "rowferry_record_queue_messages", "r-hang") >= 4;
        })) << rowferry.Log();
        // The lock lasts past the second of the first write.
        std::this_thread::sleep_for(1100ms);
    }
    // The blocked message and the four queued ones make five. The exact count shows that none was
    // lost and none was written twice.
    ASSERT_TRUE(Eventually([&] { return Count(kMariaDB, "ops_hang") == before + 5; }))
        << rowferry.Log();
    ASSERT_TRUE(Eventually(
        [&] { return Gauge(rowferry, "rowferry_record_queue_messages", "r-hang") == 0; }));
    EXPECT_GT(Gauge(rowferry, "rowferry_last_write_timestamp_seconds", "r-hang"), firstWrite);
    EXPECT_EQ(rowferry.Terminate(10s), 0);
}

TEST(Operations, OutageRowsGrowDuringAnOutageAndFallAfterIt) {
    PrivateServers servers("mariadb");
    const records::GatewaySettings db = servers.SettingsOf(kMariaDB);
    // The same settings that the record uses are turned into parameters for the test's own
    // sessions, so both sides look at the same private database.
    const sql::ConnectParams params{sql::Dialect::MySQL, db.Host,     db.Port,
                                    db.Username,         db.Password, db.DbName};
    // Each count opens a new session, since one kept from before the restart would be dead. If
    // none can be opened the result is -1, which meets neither "> 0" nor "before + 3", so the
    // waits go on.
    auto count = [&] {
        long long n = -1;
        auto session = sql::OpenSession(params);
        if (session) **session << "SELECT COUNT(*) FROM ops_outage", soci::into(n);
        return n;
    };
    {
        auto session = sql::OpenSession(params);
        ASSERT_TRUE(session) << session.error().text();
        **session << "CREATE TABLE ops_outage (id INT AUTO_INCREMENT PRIMARY KEY, v DOUBLE)";
    }
    PlatformSim sim(Fixture(Json::array(
        {Record("r-outage", db, "ops_outage",
                {{"messageType", "realData"}, {"tags", {Mapping("v", "t1", "u-og")}}})})));
    const int mqtt = ServicePort("MQTT_PORT");
    Forwarder rowferry(sim, mqtt);
    ASSERT_TRUE(PublishUntil(mqtt, "u-og", {{"t1", 1}}, [&] { return count() > 0; }))
        << rowferry.Log();
    EXPECT_EQ(Gauge(rowferry, "rowferry_outage_rows", "r-outage"), 0);
    const long long before = count();

    // The callback covers the outage: what it publishes has to be kept by the process until the
    // database is back.
    servers.Restart("mariadb", [&] {
        Publish(mqtt, "u-og", {{"t1", 2}});
        // The first kept row shows that the process has noticed the outage, and only then are the
        // other two messages sent.
        ASSERT_TRUE(Eventually([&] {
            return Gauge(rowferry, "rowferry_outage_rows", "r-outage") >= 1;
        })) << rowferry.Log();
        Publish(mqtt, "u-og", {{"t1", 3}});
        Publish(mqtt, "u-og", {{"t1", 4}});
        ASSERT_TRUE(Eventually([&] {
            return Gauge(rowferry, "rowferry_outage_rows", "r-outage") >= 3;
        })) << rowferry.Log();
        // The status is read inside the callback, because the record leaves the waiting state once
        // the server is back and the rows are written.
        const Json waiting = RecordOf(Status(rowferry), "r-outage");
        EXPECT_EQ(waiting["state"], "waiting") << waiting;
        EXPECT_GE(waiting["keptRows"].get<int64_t>(), 3) << waiting;
        EXPECT_NE(waiting["lastError"], "") << waiting;
        EXPECT_EQ(Series(rowferry, "rowferry_records{state=\"waiting\"}"), 1);
    });
    // The three messages of the outage, with the values 2, 3 and 4, must each give one row. The
    // longer limit allows for the server's start and the reconnection.
    ASSERT_TRUE(Eventually([&] { return count() == before + 3; }, 30s)) << rowferry.Log();
    // The gauge may fall a little after the rows appear, so it is polled. The state check below
    // relies on this wait.
    ASSERT_TRUE(
        Eventually([&] { return Gauge(rowferry, "rowferry_outage_rows", "r-outage") == 0; }));
    EXPECT_EQ(RecordOf(Status(rowferry), "r-outage")["state"], "forwarding");
    EXPECT_EQ(rowferry.Terminate(10s), 0);
}

}  // namespace
}  // namespace rowferry::testing
