// InfluxDB clients against the local server: a point written over HTTP (and
// over UDP) is read back with a query.
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "kit/influx/influx.h"
#include "support/config.h"
#include "support/services.h"

namespace rowferry::kit::influx {
namespace {

using namespace std::chrono;

std::string Addr() {
    return "http://127.0.0.1:" + testing::Service("INFLUX_PORT");
}

// The values of the "v" column the query answers.
std::vector<double> Values(const nlohmann::json& answer) {
    // The answer is nested as results, then series, then rows. A query that matches nothing has no
    // "series" member, hence the empty default below, and yields an empty vector.
    std::vector<double> out;
    for (const auto& r : answer.at("results")) {
        for (const auto& s : r.value("series", nlohmann::json::array())) {
            // Column 0 of each row is the time, so the selected field is at index 1.
            for (const auto& row : s.at("values")) out.push_back(row.at(1).get<double>());
        }
    }
    return out;
}

// Polls the query until it answers `want` values or five seconds pass.
std::vector<double> WaitForValues(HTTP& client, const std::string& q, const std::string& db,
                                  size_t want) {
    const auto deadline = steady_clock::now() + seconds(5);
    std::vector<double> values;
    // The query runs at least once, however late it is.
    do {
        auto answer = client.Query(q, db);
        // A failed query leaves the previous values in place and is simply tried again.
        if (answer) values = Values(*answer);
        if (values.size() >= want) break;
        std::this_thread::sleep_for(milliseconds(50));
    } while (steady_clock::now() < deadline);
    // On timeout this returns whatever was found last, so the caller's comparison fails and prints
    // the real values.
    return values;
}

TEST(InfluxServer, PointWrittenOverHTTPIsReadBack) {
    HTTPConfig config;
    config.addr = Addr();
    auto client = HTTP::New(config);
    ASSERT_TRUE(client);
    // The database has to exist before the write. The statement itself needs none, so the second
    // argument is empty.
    auto created = (*client)->Query("CREATE DATABASE rf_http", "");
    ASSERT_TRUE(created) << created.error().message;
    // A fixed time makes the test repeatable: InfluxDB overwrites a point with the same
    // measurement, tags and time, so another run still finds a single value.
    const auto t = system_clock::time_point(seconds(1700000000));
    BatchPoints batch{.database = "rf_http", .retentionPolicy = "", .precision = "s", .points = {}};
    batch.points.push_back({"room", {{"uid", "n-1"}}, {{"v", 21.5}}, t});
    ASSERT_FALSE((*client)->Write(batch));

    auto answer = (*client)->Query("SELECT v FROM room WHERE uid = 'n-1'", "rf_http");
    ASSERT_TRUE(answer) << answer.error().message;
    // 21.5 has an exact binary form, so comparing doubles for equality is sound here.
    EXPECT_EQ(Values(*answer), std::vector<double>{21.5});
}

TEST(InfluxServer, ServerErrorsAreReturned) {
    HTTPConfig config;
    config.addr = Addr();
    auto client = HTTP::New(config);
    ASSERT_TRUE(client);
    // This database is never created, so the refusal comes from the server and has to be carried
    // back in the error's text.
    BatchPoints batch{
        .database = "no_such_db", .retentionPolicy = "", .precision = "ns", .points = {}};
    batch.points.push_back({"m", {}, {{"v", 1.0}}, std::nullopt});
    auto err = (*client)->Write(batch);
    ASSERT_TRUE(err);
    EXPECT_NE(err->message.find("database not found"), std::string::npos) << err->message;
    // The misspelt keyword makes the server reject the statement, whatever database is named.
    EXPECT_FALSE((*client)->Query("SELEC nonsense", "tsdb"));
}

TEST(InfluxServer, InitInUDPModeWritesOverUDP) {
    // The settings must be in place before Init, which chooses and builds the clients from them.
    testing::SetConfig("influx.enable", "true");
    testing::SetConfig("influx.host", "127.0.0.1");
    testing::SetConfig("influx.port", testing::Service("INFLUX_PORT"));
    testing::SetConfig("influx.udpPort", testing::Service("INFLUX_UDP_PORT"));
    testing::SetConfig("influx.mode", "udp");
    testing::SetConfig("influx.db", testing::Service("INFLUX_UDP_DB"));
    Init();
    // UDP mode still needs the HTTP client, because points can only be read back through it.
    ASSERT_TRUE(Client);
    ASSERT_TRUE(UDPClient);

    // The batch names no database: the line protocol has no place for one, and the server's UDP
    // listener decides where points go.
    BatchPoints batch;
    batch.points.push_back({"udp_probe", {}, {{"v", 7.0}}, system_clock::now()});
    ASSERT_FALSE(UDPClient->Write(batch));
    // A UDP write gets no confirmation, and the point becomes visible some time later, so the test
    // polls instead of querying once.
    EXPECT_EQ(WaitForValues(*Client, "SELECT v FROM udp_probe", DB, 1), std::vector<double>{7.0});
    Close();
}

}  // namespace
}  // namespace rowferry::kit::influx
