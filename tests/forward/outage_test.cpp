// A forwarding job while its database cannot be reached, on a database double:
// rows are kept within their bounds and written in order once it answers,
// refused rows are reported and counted, and stop writes or drops what is kept.
#include <gtest/gtest.h>

#include <mutex>

#include "base/metrics/metrics.h"
#include "forward/row_writer.h"
#include "support/eventually.h"
#include "support/fake_database.h"
#include "support/log_capture.h"

namespace rowferry::forward {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using rowferry::testing::Eventually;
using rowferry::testing::FakeDatabase;

// Drives a job over a database double that a test switches between answering, being unreachable
// and refusing rows. The tests write numbered messages, change the state of the double, and then
// compare the rows it took with the counters, metrics and log lines. The helper that makes a job
// hands it the double currently in `db`, so a test that wants a new one replaces it first. Kept
// rows leave the job either by themselves once the database answers or through Flush, which works
// up to a deadline.
class OutageTest : public ::testing::Test {
  protected:
    std::unique_ptr<Job> MakeJob(const std::string& id, OutageLimits limits = {}) {
        records::GatewayRecord g;
        g.ID = id;
        g.Name = "one";
        g.Settings.TableName = "t";
        // A recognisable password, so that the log checks can tell whether it was masked.
        g.Settings.Password = "s3cret";
        g.Settings.MessageType = "realData";
        records::ColumnMapping seq;
        seq.SrcField.ID = "t1";
        seq.SrcField.Node.Uid = "u1";
        seq.DestField = "seq";
        g.Settings.Tags = {seq};
        Latest latest{
            [](const Json&) {
                return base::Result<std::vector<RealTimeData>>(std::vector<RealTimeData>{});
            },
            base::clock::System(), &counters[0], &counters[1]};
        return std::make_unique<Job>(g, db, latest, counters[2], counters[3], counters[4], limits);
    }
    static std::string Message(int seq) {
        return Json{{"uid", "u1"}, {"fields", {{"t1", seq}}}}.dump();
    }
    // These metrics live for the whole process and are found by name and gateway id. Each job here
    // has an id of its own, so its values start at zero.
    static uint64_t Metric(const char* name, const std::string& id) {
        return base::metrics::GetCounter(name, {{base::metrics::kGatewayLabel, id}}).Value();
    }
    // The values of column "seq" of the rows written, in order.
    std::vector<int> Seqs() {
        std::vector<int> out;
        for (const auto& row : db->Rows("t")) out.push_back(row.at("seq").get<int>());
        return out;
    }

    std::shared_ptr<FakeDatabase> db = std::make_shared<FakeDatabase>();
    // Index 3 counts the rows written and index 4 the rows refused. Being fixture members, the
    // counters outlive the jobs that test bodies create.
    base::metrics::Counter counters[5];
};

TEST_F(OutageTest, KeptRowsAreWrittenInOrderBeforeNewerOnesOnceTheDatabaseAnswers) {
    rowferry::testing::LogCapture log;
    auto job = MakeJob("r-order");
    job->Write(Message(1));
    db->Set(true);
    // Messages 2 to 50 all meet a dead database. The bound on tries below also covers the
    // successful write of message 1.
    for (int i = 2; i <= 50; ++i) job->Write(Message(i));
    // While it is down, new rows are kept without trying the database each time.
    EXPECT_LT(db->Tries(), 5);
    db->Set(false);
    // The kept rows come by themselves, before the newer row.
    ASSERT_TRUE(Eventually([&] { return Seqs().size() == 50; }, 10s)) << Seqs().size();
    job->Write(Message(51));
    std::vector<int> want(51);
    for (int i = 0; i < 51; ++i) want[i] = i + 1;
    EXPECT_EQ(Seqs(), want);
    // Kept rows are counted as written when they land, so the 49 late ones are included.
    EXPECT_EQ(counters[3].Value(), 51u);
    EXPECT_EQ(counters[4].Value(), 0u);
    EXPECT_GE(Metric(base::metrics::kWritesUnreachable, "r-order"), 1u);
    // The count of 1 belongs to the first failed try; the rows kept after it do not raise it. The
    // error text reaches the log with its password masked.
    EXPECT_EQ(log.Count("msg=\"gateway one (r-order): 1 failed write(s) to table t: "
                        "connection refused (password=******)\""),
              1u)
        << log.Text();
    EXPECT_EQ(log.Text().find("s3cret"), std::string::npos);
}

TEST_F(OutageTest, BeyondItsBoundsTheBufferDropsItsOldestRows) {
    struct Case {
        const char* id;
        OutageLimits limits;
        std::vector<int> written;
    };
    // The limits are a number of rows and a number of bytes. With room for three rows, messages 1
    // and 2 give way to 4 and 5. With room for one byte not even a single row fits, so all five
    // are dropped.
    const Case cases[] = {
        {"r-rows", {3, 1 << 20}, {3, 4, 5}},
        {"r-bytes", {100, 1}, {}},
    };
    for (const auto& c : cases) {
        rowferry::testing::LogCapture log;
        db = std::make_shared<FakeDatabase>();
        auto job = MakeJob(c.id, c.limits);
        db->Set(true);
        for (int i = 1; i <= 5; ++i) job->Write(Message(i));
        db->Set(false);
        // Writes the kept rows before it returns, so they can be read without waiting. Its result
        // leaves out rows dropped earlier for lack of room.
        EXPECT_EQ(job->Flush(std::chrono::steady_clock::now() + 10s), 0u) << c.id;
        EXPECT_EQ(Seqs(), c.written) << c.id;
        // Two drops in the first case (5 - 3) and five in the second (5 - 0).
        EXPECT_EQ(Metric(base::metrics::kOutageDrops, c.id), 5 - c.written.size()) << c.id;
        // The first drop is reported at once, the others with the next line.
        EXPECT_EQ(log.Count(std::string("msg=\"gateway one (") + c.id +
                            "): database unreachable, dropped 1 oldest kept row(s) of table t\""),
                  1u)
            << log.Text();
    }
}

TEST_F(OutageTest, StopDropsWhatTheDatabaseDidNotTakeBeforeTheDeadline) {
    rowferry::testing::LogCapture log;
    auto job = MakeJob("r-stop");
    db->Set(true);
    for (int i = 1; i <= 4; ++i) job->Write(Message(i));
    // The database stays down, so the 100 ms run out and all four rows are given up, returned and
    // added to the metric.
    EXPECT_EQ(job->Flush(std::chrono::steady_clock::now() + 100ms), 4u);
    EXPECT_EQ(Metric(base::metrics::kOutageDrops, "r-stop"), 4u);
    EXPECT_EQ(log.Count("msg=\"gateway one (r-stop): dropped 4 kept row(s) of table t that the "
                        "database did not take before stop\""),
              1u)
        << log.Text();
    // Nothing is left to drop when the job goes.
    job.reset();
    EXPECT_EQ(Metric(base::metrics::kOutageDrops, "r-stop"), 4u);
}

TEST_F(OutageTest, RefusedRowsAreNotKeptAndAreReportedOncePerSecondWithTheirCount) {
    rowferry::testing::LogCapture log;
    auto job = MakeJob("r-refused");
    // With this second argument the double answers but refuses the row, which is a failure of the
    // row and not an outage.
    db->Set(false, true);
    for (int i = 1; i <= 3; ++i) job->Write(Message(i));
    db->Set(false);
    job->Write(Message(4));
    EXPECT_EQ(Seqs(), std::vector<int>{4});
    EXPECT_EQ(counters[4].Value(), 3u);
    // Three refused tries and one success: a refused row is not tried again before message 4.
    EXPECT_EQ(db->Tries(), 4);
    // Only the first refusal has been logged by now, with a count of 1, although the counter
    // already shows three.
    EXPECT_EQ(log.Count("failed write(s)"), 1u) << log.Text();
    EXPECT_EQ(log.Count("msg=\"gateway one (r-refused): 1 failed write(s) to table t: bad value, "
                        "password=******\""),
              1u)
        << log.Text();
    EXPECT_EQ(job->Flush(std::chrono::steady_clock::now()), 0u);
}

}  // namespace
}  // namespace rowferry::forward
