// The row writer of a forwarding job on real MariaDB and PostgreSQL tables,
// with a clock the test moves: minute buckets and their error lines.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <thread>

#include "base/clock/manual_clock.h"
#include "base/config/config.h"
#include "forward/database_target.h"
#include "forward/row_writer.h"
#include "support/log_capture.h"
#include "support/sql_servers.h"

namespace rowferry::forward {
namespace {

using namespace std::chrono_literals;
using rowferry::testing::Count;
using rowferry::testing::Exec;
using rowferry::testing::SqlServer;

// Runs forwarding jobs on real tables and checks what arrives in them. One fixture writes single
// ticks under a clock that the test advances, to see when a row is updated and when a new one
// begins. The other hands whole groups to the job and compares the rows, the logged statements and
// the number of connections. Both set up a new table and a gateway record before each test, and a
// job is built from that record, so a test changes the record before it makes the job.
class RowWriterTest : public ::testing::TestWithParam<SqlServer> {
  protected:
    void SetUp() override {
        Exec(server(), "DROP TABLE IF EXISTS fwd_minutes");
        Exec(server(), server().dialect == sql::Dialect::MySQL
                           ? "CREATE TABLE fwd_minutes (id INT AUTO_INCREMENT PRIMARY KEY,"
                             " v DOUBLE, bucket VARCHAR(32))"
                           : "CREATE TABLE fwd_minutes (id SERIAL PRIMARY KEY,"
                             " v DOUBLE PRECISION, bucket VARCHAR(32))");
        record_.ID = "g-minutes";
        record_.Settings = rowferry::testing::SettingsOf(server());
        record_.Settings.TableName = "fwd_minutes";
        record_.Settings.SendType = "update";
        // Together with the send type "update" this gives one row per minute: ticks of the same
        // minute change that row.
        record_.Settings.UpdateInterval.Unit = "min";
        records::ColumnMapping v, bucket;
        v.SrcField.ID = "t1";
        v.SrcField.Node.Uid = "u1";
        v.DestField = "v";
        // This column has no source field. Its type makes the job fill it with the current minute,
        // such as 2021-03-05_14:07.
        bucket.DestField = "bucket";
        bucket.Type = "updateInterval";
        record_.Settings.Tags = {v, bucket};
    }

    const SqlServer& server() const { return GetParam(); }

    Job MakeJob(std::shared_ptr<sql::Writer> db) {
        Latest latest{
            [](const nlohmann::json&) {
                // The lookup of latest values finds nothing, so the values in the table can come
                // only from the ticks written.
                return base::Result<std::vector<RealTimeData>>(std::vector<RealTimeData>{});
            },
            now_, &counters_[0], &counters_[1]};
        return Job(record_, std::move(db), std::move(latest), counters_[2], counters_[3],
                   counters_[4]);
    }

    static std::string Tick(double v) {
        // The tick's own time is 1, far from the test's clock. The buckets expected below
        // therefore show that the minute comes from the clock and not from the tick.
        return nlohmann::json::array({{{"tagId", "t1"}, {"uid", "u1"}, {"time", 1}, {"value", v}}})
            .dump();
    }

    records::GatewayRecord record_;
    // 2021-03-05 14:07:09 local time of this machine's zone, whatever it is.
    std::shared_ptr<base::clock::ManualClock> now_ =
        std::make_shared<base::clock::ManualClock>(std::chrono::system_clock::from_time_t([] {
            std::tm tm{};
            // Years count from 1900 and months from 0, so 121 and 2 mean March 2021.
            tm.tm_year = 121;
            tm.tm_mon = 2;
            tm.tm_mday = 5;
            tm.tm_hour = 14;
            tm.tm_min = 7;
            tm.tm_sec = 9;
            // A negative value lets mktime work out whether daylight saving time applies in the
            // local zone.
            tm.tm_isdst = -1;
            return std::mktime(&tm);
        }()));
    base::metrics::Counter counters_[5];
};

TEST_P(RowWriterTest, TicksOfOneMinuteUpdateOneRowAndTheNextMinuteInsertsOne) {
    auto pool = GetOrmDB(record_.Settings);
    ASSERT_TRUE(pool) << pool.error().text();
    Job job = MakeJob(*pool);

    job.Write(Tick(1));
    // From 14:07:09 to 14:07:39, still in the same minute, so the second tick has to overwrite the
    // value 1.
    now_->Advance(30s);
    job.Write(Tick(2));
    EXPECT_EQ(Count(server(), "fwd_minutes"), 1);
    EXPECT_EQ(Count(server(), "fwd_minutes WHERE bucket = '2021-03-05_14:07' AND v = 2"), 1);

    // Now 14:08:09, less than a minute after the last tick but in a new calendar minute, so a
    // second row begins.
    now_->Advance(30s);
    job.Write(Tick(3));
    EXPECT_EQ(Count(server(), "fwd_minutes"), 2);
    EXPECT_EQ(Count(server(), "fwd_minutes WHERE bucket = '2021-03-05_14:08' AND v = 3"), 1);
    // Updates count as writes too: three ticks written, two rows in the table.
    EXPECT_EQ(counters_[3].Value(), 3u);
}

TEST_P(RowWriterTest, FailedBucketWritesLogTheirLines) {
    rowferry::testing::LogCapture log;
    auto pool = GetOrmDB(record_.Settings);
    ASSERT_TRUE(pool) << pool.error().text();
    Job job = MakeJob(*pool);
    // A text where a number belongs is refused by the database.
    const std::string bad =
        nlohmann::json::array({{{"tagId", "t1"}, {"uid", "u1"}, {"time", 1}, {"value", "x"}}})
            .dump();
    // No row exists for this minute yet, so the job tries to create one, and the refusal is logged
    // as a failed creation.
    job.Write(bad);
    EXPECT_EQ(log.Count("msg=\"资产按时间更新:创建失败:"), 1u) << log.Text();
    // Creates the row of the minute. The clock stands still, so the next bad value meets that row
    // and fails as an update.
    job.Write(Tick(1));
    job.Write(bad);
    EXPECT_EQ(log.Count("msg=\"资产按时间更新:更新失败:"), 1u) << log.Text();
    EXPECT_EQ(counters_[4].Value(), 2u);
}

// A model record writing the messages and batch ticks of many assets: group
// commit against one-by-one writes, a batch tick as one transaction, and one
// pool shared by many records.
class GroupCommitTest : public ::testing::TestWithParam<SqlServer> {
  protected:
    void SetUp() override {
        const bool my = server().dialect == sql::Dialect::MySQL;
        Exec(server(), "DROP TABLE IF EXISTS fwd_group");
        Exec(server(), std::string("CREATE TABLE fwd_group (id ") +
                           (my ? "INT AUTO_INCREMENT PRIMARY KEY" : "SERIAL PRIMARY KEY") +
                           ", dev VARCHAR(64), v BIGINT NOT NULL, note VARCHAR(32))");
        record_.ID = "g-group";
        record_.Name = "group";
        record_.Settings = rowferry::testing::SettingsOf(server());
        record_.Settings.TableName = "fwd_group";
        record_.Settings.DataType = "model";
        record_.Settings.MessageType = "realData";
        records::ColumnMapping dev, v, note;
        dev.DestField = "dev";
        // Fills the column with the uid of the message, which is how the rows of different assets
        // are told apart.
        dev.Type = "deviceId";
        v.SrcField.ID = "t1";
        v.SrcField.Model.ID = "m1";
        v.DestField = "v";
        note.SrcField.ID = "t2";
        note.SrcField.Model.ID = "m1";
        note.DestField = "note";
        record_.Settings.Tags = {dev, v, note};
    }
    // The group size is a setting of the whole process, so a test that lowers it to 1 would
    // otherwise affect the tests after it.
    void TearDown() override { SetGroupRows("500"); }

    const SqlServer& server() const { return GetParam(); }

    static void SetGroupRows(const std::string& rows) {
        base::config::Global().SetDefault("forward.groupRows", {rows, std::nullopt});
    }

    // The statement log writes to the caller's stream, which therefore has to outlive the pool.
    // Tests read that stream to see which statements were sent.
    std::shared_ptr<sql::Pool> OpenPool(std::ostream& log) {
        auto params = ClientParams(record_.Settings);
        auto pool = sql::Pool::Open(*params, std::make_shared<sql::StatementLog>(log, false));
        if (!pool) throw std::runtime_error(pool.error().text());
        return *pool;
    }

    std::unique_ptr<Job> MakeJob(std::shared_ptr<sql::Writer> db) {
        Latest latest{
            [](const nlohmann::json&) {
                return base::Result<std::vector<RealTimeData>>(std::vector<RealTimeData>{});
            },
            base::clock::System(), &counters_[0], &counters_[1]};
        return std::make_unique<Job>(record_, std::move(db), std::move(latest), counters_[2],
                                     counters_[3], counters_[4]);
    }

    // Every row as "dev=v/note", in order of id.
    std::vector<std::string> Rows() {
        std::vector<std::string> out;
        auto session = rowferry::testing::Connect(server());
        // In MariaDB a null argument makes the whole CONCAT null, so the query shows a missing
        // note as "-": message 1 reads "a1=1000003/-". The id only sorts the rows and is left out
        // of the text, so gaps in the numbering do not matter.
        soci::rowset<std::string> rows =
            session->prepare
            << "SELECT CONCAT(dev, '=', v, '/', COALESCE(note, '-')) FROM fwd_group ORDER BY id";
        for (const auto& r : rows) out.push_back(r);
        return out;
    }

    records::GatewayRecord record_;
    base::metrics::Counter counters_[5];
};

TEST_P(GroupCommitTest, AGroupLandsAsTheSameRowsAsOneByOneWritesAndReportsItsBadRow) {
    // 1,200 messages of 300 assets, inserts and upserts; message 700 is of a
    // new asset and has no value for the NOT NULL column.
    std::vector<records::DataMessage> messages(1200);
    for (size_t i = 0; i < messages.size(); ++i) {
        auto& m = messages[i];
        // Each asset comes up four times (1200 / 300), so an upsert has to leave the values of the
        // last message in place. Every seventh message carries a note, which mixes rows with and
        // without one.
        m.Uid = "a" + std::to_string(i % 300);
        m.Fields["t1"] = static_cast<int64_t>(i) * 1000003;
        if (i % 7 == 0) m.Fields["t2"] = "n" + std::to_string(i);
    }
    // The message would have been one of asset a100, which still has three others. It keeps its
    // note, since 700 is a multiple of 7, so the missing number is the only thing wrong with it.
    messages[700].Uid = "bad";
    messages[700].Fields.erase("t1");
    std::vector<forward::Data> group(messages.size());
    // The group holds pointers into `messages`, so that vector must not grow or go away while the
    // group is in use.
    for (size_t i = 0; i < messages.size(); ++i) group[i].message = &messages[i];

    struct Case {
        std::string sendType;
        const char* groupRows;
    };
    // Holds the rows of the first run of each send type, made with groups of one. The run with
    // groups of 500 is compared with them.
    std::map<std::string, std::vector<std::string>> tables;  // by send type
    for (const Case& c :
         {Case{"", "1"}, Case{"", "500"}, Case{"update", "1"}, Case{"update", "500"}}) {
        SCOPED_TRACE(c.sendType + " with forward.groupRows " + c.groupRows);
        Exec(server(), "DELETE FROM fwd_group");
        if (c.sendType == "update") {
            // The upsert needs a unique index on the asset. Plain inserts must run without it,
            // since they store several rows per asset. Two cases use the index, so the one left by
            // the first is dropped before it is created again.
            Exec(server(),
                 "DROP INDEX IF EXISTS fwd_group_dev" +
                     std::string(server().dialect == sql::Dialect::MySQL ? " ON fwd_group" : ""));
            Exec(server(), "CREATE UNIQUE INDEX fwd_group_dev ON fwd_group (dev)");
        }
        record_.Settings.SendType = c.sendType;
        SetGroupRows(c.groupRows);
        // The counters add up over all four cases, so each case looks at the difference.
        const uint64_t written = counters_[3].Value();
        const uint64_t failed = counters_[4].Value();
        rowferry::testing::LogCapture log;
        std::ostringstream statements;
        auto job = MakeJob(OpenPool(statements));
        job->Take(group);

        // 1,199 messages are written and one fails: the bad row must not take the other rows of
        // its group with it.
        EXPECT_EQ(counters_[3].Value() - written, messages.size() - 1);
        EXPECT_EQ(counters_[4].Value() - failed, 1u);
        EXPECT_EQ(log.Count("gateway group (g-group): 1 failed write(s) to table fwd_group:"), 1u)
            << log.Text();
        auto rows = Rows();
        // Upserts reduce the 1,199 good messages to one row for each of the 300 assets; the asset
        // "bad" gets none.
        EXPECT_EQ(rows.size(), c.sendType == "update" ? 300u : messages.size() - 1);
        auto [known, added] = tables.try_emplace(c.sendType, rows);
        if (!added) {
            EXPECT_EQ(rows, known->second);
        }
    }
}

TEST_P(GroupCommitTest, ABatchTickOfThousandsOfAssetsIsOneTransactionOfMultiRowStatements) {
    record_.Settings.MessageType = "latest";
    std::vector<RealTimeData> tick;
    for (int i = 0; i < 3000; ++i) {
        // The two values of an asset belong in one row, so 6,000 values make 3,000 rows.
        tick.push_back({"t1", "a" + std::to_string(i), 1, i});
        tick.push_back({"t2", "a" + std::to_string(i), 1, "n" + std::to_string(i)});
    }
    std::ostringstream statements;
    auto job = MakeJob(OpenPool(statements));
    forward::Data d;
    // A batch tick is passed as a list, where the other tests of this fixture pass a message. Only
    // a pointer is stored, so `tick` has to live until Take returns.
    d.list = &tick;
    job->Take({&d, 1});

    EXPECT_EQ(Count(server(), "fwd_group"), 3000);
    EXPECT_EQ(Count(server(), "fwd_group WHERE dev = 'a2999' AND v = 2999 AND note = 'n2999'"), 1);
    const std::string text = statements.str();
    size_t inserts = 0;
    for (size_t at = text.find("INSERT INTO"); at != std::string::npos;
         at = text.find("INSERT INTO", at + 1)) {
        ++inserts;
    }
    // 3,000 rows at 500 to a statement make 6 statements.
    EXPECT_EQ(inserts, 6u);
    EXPECT_NE(text.find("[rows:500] INSERT INTO"), std::string::npos);
    EXPECT_EQ(counters_[3].Value(), 3000u);
}

// The number of connections the server accepted so far.
long long Accepted(const SqlServer& s) {
    // MariaDB counts the connections of the whole server and PostgreSQL the sessions of the
    // current database, so only the difference between two readings is meaningful.
    if (s.dialect == sql::Dialect::MySQL) {
        return std::stoll(rowferry::testing::One(
            s,
            "SELECT VARIABLE_VALUE FROM information_schema.GLOBAL_STATUS WHERE VARIABLE_NAME = "
            "'CONNECTIONS'"));
    }
    return std::stoll(rowferry::testing::One(
        s, "SELECT sessions FROM pg_stat_database WHERE datname = current_database()"));
}

TEST_P(GroupCommitTest, RecordsSharingAPoolReuseItsConnections) {
    constexpr int kRecords = 20;
    constexpr int kMessages = 40;
    std::ostringstream statements;
    auto pool = OpenPool(statements);
    const long long before = Accepted(server());
    {
        // Declared before the threads, so at the end of the block the threads are joined first and
        // the jobs destroyed after them.
        std::vector<std::unique_ptr<Job>> jobs;
        for (int r = 0; r < kRecords; ++r) jobs.push_back(MakeJob(pool));
        std::vector<std::jthread> loops;
        for (int r = 0; r < kRecords; ++r) {
            // `r` is captured by value because the loop changes it while the thread runs.
            loops.emplace_back([&, r] {
                for (int i = 0; i < kMessages; ++i) {
                    records::DataMessage m;
                    m.Uid = "r" + std::to_string(r);
                    m.Fields["t1"] = i;
                    forward::Data d;
                    d.message = &m;
                    jobs[r]->Take({&d, 1});
                }
            });
        }
    }
    // 20 records with 40 messages each make 800 rows. They are counted without waiting, as all
    // threads have ended.
    EXPECT_EQ(Count(server(), "fwd_group"), kRecords * kMessages);
    pool.reset();
    // The pool's own connections; the test's reads add one each.
    long long opened = 0;
    // PostgreSQL publishes its session statistics with a delay, so the count is read until it has
    // moved. `opened` keeps the last reading for the check below.
    rowferry::testing::WaitFor([&] { return (opened = Accepted(server()) - before) >= 2; },
                               "the server's count");
    // At most 20 writes run at the same time, so 20 connections are enough, and 3 more are allowed
    // for the test's own reads. A connection for each message would come to about 800.
    EXPECT_LE(opened, kRecords + 3);
}

// Runs each test once per server and ends the test's name with the name of that server.
INSTANTIATE_TEST_SUITE_P(Servers, GroupCommitTest,
                         ::testing::Values(rowferry::testing::kMariaDB,
                                           rowferry::testing::kPostgres),
                         [](const auto& info) { return info.param.name; });

INSTANTIATE_TEST_SUITE_P(Servers, RowWriterTest,
                         ::testing::Values(rowferry::testing::kMariaDB,
                                           rowferry::testing::kPostgres),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace rowferry::forward
