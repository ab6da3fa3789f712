// A forwarding job whose database stops for a few seconds during a steady
// stream of messages: the rows of the outage are kept and written in order once
// the database is back. The servers are this test's own, since it stops them.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "forward/database_target.h"
#include "forward/row_writer.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/private_servers.h"
#include "support/sql_servers.h"

namespace rowferry::forward {
namespace {

using namespace std::chrono_literals;
using rowferry::testing::Eventually;
using rowferry::testing::PrivateServers;
using rowferry::testing::SqlServer;

// Runs a forwarding job against a real server that is restarted while messages keep coming. One
// thread passes numbered messages to the job, while the test thread restarts the server, lets the
// stream go on for a while and then stops it. The table must end up with one row for each number,
// and reading the rows by their generated id shows the order in which they were inserted. The
// servers are started once for the suite and shared through a static pointer, and the test
// parameter selects the one in use.
class OutageTest : public ::testing::TestWithParam<SqlServer> {
  protected:
    static void SetUpTestSuite() { servers_ = new PrivateServers("mariadb postgres"); }
    static void TearDownTestSuite() {
        delete servers_;
        servers_ = nullptr;
    }

    const SqlServer& server() const { return GetParam(); }

    records::GatewaySettings Settings() const { return servers_->SettingsOf(server()); }

    // Each call opens a new session, so none is held across the restart. A failed login is thrown,
    // because a fatal gtest assertion cannot be used in a function that returns a value.
    std::unique_ptr<soci::session> Connect() const {
        auto session = sql::OpenSession(*ClientParams(Settings()));
        if (!session) throw std::runtime_error(session.error().text());
        return std::move(*session);
    }

    static PrivateServers* servers_;
};

PrivateServers* OutageTest::servers_ = nullptr;

// One realtime message of asset u1 whose data point t1 is `seq`.
std::string Message(long long seq) {
    return nlohmann::json{{"uid", "u1"}, {"fields", {{"t1", seq}}}}.dump();
}

TEST_P(OutageTest, AStreamThroughAStoppedDatabaseLeavesEveryMessageOnceInOrder) {
    rowferry::testing::LogCapture log;
    *Connect() << "DROP TABLE IF EXISTS rf_outage";
    *Connect() << (server().dialect == sql::Dialect::MySQL
                       ? "CREATE TABLE rf_outage (id INT AUTO_INCREMENT PRIMARY KEY, seq BIGINT)"
                       : "CREATE TABLE rf_outage (id SERIAL PRIMARY KEY, seq BIGINT)");
    records::GatewayRecord record;
    record.ID = "r-outage";
    record.Name = "outage";
    record.Settings = Settings();
    record.Settings.TableName = "rf_outage";
    record.Settings.MessageType = "realData";
    records::ColumnMapping seq;
    seq.SrcField.ID = "t1";
    seq.SrcField.Node.Uid = "u1";
    seq.DestField = "seq";
    record.Settings.Tags = {seq};
    auto pool = GetOrmDB(record.Settings);
    ASSERT_TRUE(pool) << pool.error().text();

    // The job's results are read from index 3, messages written, and index 4, messages failed.
    base::metrics::Counter counters[5];
    Latest latest{[](const nlohmann::json&) {
                      return base::Result<std::vector<RealTimeData>>(std::vector<RealTimeData>{});
                  },
                  base::clock::System(), &counters[0], &counters[1]};
    auto job = std::make_unique<Job>(record, *pool, latest, counters[2], counters[3], counters[4]);

    // About 330 messages a second.
    std::atomic<long long> sent = 0;
    std::atomic<bool> done = false;
    std::jthread stream([&] {
        const auto start = std::chrono::steady_clock::now();
        // The wake-up times are counted from the start and not from the last message, so a slow
        // write does not lower the average pace: message 300 is due after 900 ms. `sent` changes
        // only after Write has returned.
        for (long long i = 1; !done; ++i) {
            job->Write(Message(i));
            sent = i;
            std::this_thread::sleep_until(start + i * 3ms);  // the pace of the stream
        }
    });
    ASSERT_TRUE(Eventually([&] { return sent >= 300; }));
    servers_->Restart(server().dialect == sql::Dialect::MySQL ? "mariadb" : "postgres", [&] {
        std::this_thread::sleep_for(5s);  // the length of the outage, not a wait for an event
    });
    // Read once the restart is over, so the next 300 messages arrive while the job may still hold
    // rows of the outage. Those must not be overtaken.
    const long long atRestart = sent;
    ASSERT_TRUE(Eventually([&] { return sent >= atRestart + 300; }));
    // The loop ends only on this flag, so it has to be set before the join. After the join `sent`
    // no longer changes.
    done = true;
    stream.join();

    const long long total = sent;
    auto rows = [&] {
        // Stays -1 when the query throws, which cannot equal the total, so the wait simply tries
        // again.
        long long n = -1;
        try {
            *Connect() << "SELECT COUNT(*) FROM rf_outage", soci::into(n);
        } catch (const std::exception&) {
        }
        return n;
    };
    // No message follows the end of the stream, so rows still kept at this point have to reach the
    // table without a new write to trigger them.
    ASSERT_TRUE(Eventually([&] { return rows() == total; }, 60s)) << rows() << " of " << total;
    // SOCI fetches at most as many rows as the vector holds and shrinks it to the number found.
    // The one extra place lets a surplus row show up as a wrong size.
    std::vector<long long> seqs(total + 1);
    *Connect() << "SELECT seq FROM rf_outage ORDER BY id", soci::into(seqs);
    ASSERT_EQ(static_cast<long long>(seqs.size()), total);
    for (long long i = 0; i < total; ++i) ASSERT_EQ(seqs[i], i + 1) << "row " << i;

    // A row that was kept and written later counts as written once, and the outage itself adds
    // nothing to the failures.
    EXPECT_EQ(counters[3].Value(), static_cast<uint64_t>(total));
    EXPECT_EQ(counters[4].Value(), 0u);
    EXPECT_GT(base::metrics::GetCounter(base::metrics::kWritesUnreachable,
                                        {{base::metrics::kGatewayLabel, "r-outage"}})
                  .Value(),
              0u);
    EXPECT_GT(log.Count("msg=\"gateway outage (r-outage): "), 0u) << log.Text();
    EXPECT_NE(log.Text().find("failed write(s) to table rf_outage: "), std::string::npos)
        << log.Text();
    EXPECT_EQ(log.Text().find(record.Settings.Password), std::string::npos);
    // Flush returns the number of rows it had to drop. With a deadline of now, 0 means that
    // nothing was still kept.
    EXPECT_EQ(job->Flush(std::chrono::steady_clock::now()), 0u);
}

INSTANTIATE_TEST_SUITE_P(Servers, OutageTest,
                         ::testing::Values(rowferry::testing::kMariaDB,
                                           rowferry::testing::kPostgres),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace rowferry::forward
