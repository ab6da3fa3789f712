// The row writer of a forwarding job on real MariaDB and PostgreSQL tables,
// with a clock the test moves: minute buckets and their error lines.
#include <gtest/gtest.h>

#include "http/controller/data_source.h"
#include "http/controller/row_writer.h"
#include "sql_servers.h"
#include "support/log_capture.h"

namespace rowferry::http::controller {
namespace {

using namespace std::chrono_literals;
using rowferry::testing::Count;
using rowferry::testing::Exec;
using rowferry::testing::SqlServer;

class RowWriterTest : public ::testing::TestWithParam<SqlServer> {
  protected:
    // The table is dropped and created anew for each test and server, so row counts start from
    // zero. Only the column types differ between the dialects.
    void SetUp() override {
        Exec(server(), "DROP TABLE IF EXISTS fwd_minutes");
        Exec(server(), server().dialect == orm::Dialect::MySQL
                           ? "CREATE TABLE fwd_minutes (id INT AUTO_INCREMENT PRIMARY KEY,"
                             " v DOUBLE, bucket VARCHAR(32))"
                           : "CREATE TABLE fwd_minutes (id SERIAL PRIMARY KEY,"
                             " v DOUBLE PRECISION, bucket VARCHAR(32))");
        record_.ID = "g-minutes";
        record_.Settings = rowferry::testing::SettingsOf(server());
        record_.Settings.TableName = "fwd_minutes";
        record_.Settings.SendType = "update";
        // Together with send type "update" this makes the minute the unit of a row: ticks within
        // one minute share a row, and the next minute starts another.
        record_.Settings.UpdateInterval.Unit = "min";
        // Two columns are mapped. v takes the value of tag t1 of node u1, the pair that Tick
        // sends, and bucket has no source because its type asks for the text of the current
        // interval.
        model::GWTag v, bucket;
        v.SrcField.ID = "t1";
        v.SrcField.Node.Uid = "u1";
        v.DestField = "v";
        bucket.DestField = "bucket";
        bucket.Type = "updateInterval";
        record_.Settings.Tags = {v, bucket};
    }

    const SqlServer& server() const { return GetParam(); }

    // The job reads the time through a lambda over now_, so a test moves the clock of an existing
    // job just by changing the field. The lookup answers an empty list, so values come only from
    // what is passed to Write.
    Job MakeJob(std::shared_ptr<orm::Writer> db) {
        Latest latest{
            [](const nlohmann::json&) {
                return service::Result<std::vector<RealTimeData>>(std::vector<RealTimeData>{});
            },
            [this] { return now_; }, &counters_[0], &counters_[1]};
        return Job(record_, std::move(db), std::move(latest), counters_[2], counters_[3],
                   counters_[4]);
    }

    // Builds a message with one reading. Its time is always 1, so the bucket a row lands in can
    // come only from the test's clock.
    static std::string Tick(double v) {
        return nlohmann::json::array({{{"tagId", "t1"}, {"uid", "u1"}, {"time", 1}, {"value", v}}})
            .dump();
    }

    model::Gateway record_;
    // 2021-03-05 14:07:09 local time of this machine's zone, whatever it is.
    std::chrono::system_clock::time_point now_ = std::chrono::system_clock::from_time_t([] {
        std::tm tm{};
        // Counted from 1900, so 121 is 2021. The month below counts from 0, so 2 is March.
        tm.tm_year = 121;
        tm.tm_mon = 2;
        tm.tm_mday = 5;
        tm.tm_hour = 14;
        tm.tm_min = 7;
        tm.tm_sec = 9;
        // A negative value lets mktime work out whether daylight saving time applies, so the clock
        // reads 14:07:09 in any zone.
        tm.tm_isdst = -1;
        return std::mktime(&tm);
    }());
    // The job gets these by address or reference. The tests rely on index 3 counting successful
    // writes and index 4 failed ones.
    service::metrics::Counter counters_[5];
};

TEST_P(RowWriterTest, TicksOfOneMinuteUpdateOneRowAndTheNextMinuteInsertsOne) {
    auto pool = GetOrmDB(record_.Settings);
    ASSERT_TRUE(pool) << pool.error().text();
    Job job = MakeJob(*pool);

    job.Write(Tick(1));
    // From 14:07:09 to 14:07:39, still the same minute, so the second tick must update the row.
    now_ += 30s;
    job.Write(Tick(2));
    EXPECT_EQ(Count(server(), "fwd_minutes"), 1);
    // The count helper takes a condition after the table name. Finding v = 2 shows that the later
    // tick overwrote the earlier one.
    EXPECT_EQ(Count(server(), "fwd_minutes WHERE bucket = '2021-03-05_14:07' AND v = 2"), 1);

    // From 14:07:39 to 14:08:09, which crosses into the next minute and so calls for a new row.
    now_ += 30s;
    job.Write(Tick(3));
    EXPECT_EQ(Count(server(), "fwd_minutes"), 2);
    EXPECT_EQ(Count(server(), "fwd_minutes WHERE bucket = '2021-03-05_14:08' AND v = 3"), 1);
    // Updates count like inserts: three ticks make three successes although only two rows exist.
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
    // No row exists for this minute yet, so the refused value fails on the creating path.
    job.Write(bad);
    EXPECT_EQ(log.Count("msg=\"资产按时间更新:创建失败:"), 1u) << log.Text();
    // A good tick creates the row. The clock stands still, so the bad one after it finds that row
    // and fails on the updating path instead.
    job.Write(Tick(1));
    job.Write(bad);
    EXPECT_EQ(log.Count("msg=\"资产按时间更新:更新失败:"), 1u) << log.Text();
    // One failed creation and one failed update; the good tick between them must not count.
    EXPECT_EQ(counters_[4].Value(), 2u);
}

// The last argument names each run after its server, so a failure shows which database it came
// from.
INSTANTIATE_TEST_SUITE_P(Servers, RowWriterTest,
                         ::testing::Values(rowferry::testing::kMariaDB,
                                           rowferry::testing::kPostgres),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace rowferry::http::controller
