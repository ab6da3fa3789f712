// The forwarding engine over a broker and a clock of the test's own: subscribe,
// deliver, withdraw, batch ticks, and the error policy of undecodable payloads
// and failing templates, without a server. The data reach the test through
// the group handler, as they reach a forwarding job.
#include "forward/engine.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>
#include <thread>

#include "base/clock/manual_clock.h"
#include "support/eventually.h"
#include "support/fake_broker.h"
#include "support/hand_overs.h"
#include "support/log_capture.h"
#include "support/metric_growth.h"
#include "support/report_lines.h"

namespace rowferry::forward {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using rowferry::testing::Eventually;
using rowferry::testing::FakeBroker;
using rowferry::testing::Handed;
using Received = rowferry::testing::HandOvers;
using rowferry::testing::LogCapture;
using rowferry::testing::MetricGrowth;

// The counts of the report lines of `log` that contain `needle`.
std::vector<uint64_t> Counts(const LogCapture& log, const std::string& needle) {
    // Each matching report line contributes one entry, in log order, so the size of the result
    // tells how many lines were written and its front what the first of them counted.
    return rowferry::testing::Reports(log.Text(), needle).counts;
}

// Members are built in the order they are declared, and the engine's initialiser takes the clock
// and the broker, so both must stay above it. Each test gets a fixture of its own, so no
// subscription or clock reading carries over from one test to the next.
class EngineOverFakes : public ::testing::Test {
  protected:
    // 1000.5 s after the epoch: the first tick of a 1 s job comes at 1001 s.
    std::shared_ptr<base::clock::ManualClock> clock =
        std::make_shared<base::clock::ManualClock>(base::clock::Clock::WallTime(1000s + 500ms));
    std::shared_ptr<FakeBroker> broker = std::make_shared<FakeBroker>();
    Engine engine{platform::NewClient(clock), 100ms, 10, clock, broker};
};

// The payload for u1 names another uid on purpose: routing and the uid of the decoded message must
// both come from the name the broker delivered under, never from the body.
TEST_F(EngineOverFakes, DeliveriesCarryTheBrokersUidAndReachOnlyTheRecordsOfIt) {
    std::stop_source pass;
    Received first, second;
    engine.StartLoop(pass.get_token(), {"u1"}, "g1", "", "realData", 0, first.Handler());
    engine.StartLoop(pass.get_token(), {"u2"}, "g2", "", "realData", 0, second.Handler());
    ASSERT_FALSE(engine.Subscribe(pass.get_token(), {"u1", "u2"}));
    EXPECT_EQ(broker->Subscribed(), (std::set<std::string>{"u1", "u2"}));

    ASSERT_TRUE(broker->Deliver("u2", {{"uid", "u2"}, {"fields", {{"t1", 1}}}, {"time", 5}}));
    ASSERT_TRUE(second.WaitCount(1));
    ASSERT_TRUE(broker->Deliver(
        "u1",
        {{"uid", "someone-else"}, {"modelId", "m1"}, {"fields", {{"t1", 12.5}}}, {"time", 7}}));
    ASSERT_TRUE(first.WaitCount(1));

    const Handed got = first.Items()[0];
    ASSERT_TRUE(got.message) << "without a template the decoded message is handed over";
    EXPECT_FALSE(got.list);
    EXPECT_EQ(got.text, "");
    EXPECT_EQ(got.message->Uid, "u1") << "the uid the broker delivered under";
    EXPECT_EQ(got.message->ModelID, "m1");
    EXPECT_EQ(got.message->Fields.at("t1"), 12.5);
    EXPECT_EQ(got.message->Time, 7);
    EXPECT_EQ(second.Size(), 1u) << "the other asset's message never reaches this record";
    pass.request_stop();
}

// The second record also takes u2, so sharing has to hold between records whose uid lists differ,
// not just between identical ones.
TEST_F(EngineOverFakes, RecordsOfOneAssetShareTheOneDecodedMessage) {
    std::stop_source pass;
    Received first, second, third;
    engine.StartLoop(pass.get_token(), {"u1"}, "g1", "", "realData", 0, first.Handler());
    engine.StartLoop(pass.get_token(), {"u1", "u2"}, "g2", "", "realData", 0, second.Handler());
    engine.StartLoop(pass.get_token(), {"u1"}, "g3", "", "realData", 0, third.Handler());
    ASSERT_FALSE(engine.Subscribe(pass.get_token(), {"u1", "u2"}));
    ASSERT_TRUE(broker->Deliver(
        "u1", {{"modelId", "m1"}, {"fields", {{"t1", 1.5}, {"t2", "v"}}}, {"time", 9}}));
    for (Received* r : {&first, &second, &third}) ASSERT_TRUE(r->WaitCount(1));

    const Handed a = first.Items()[0], b = second.Items()[0], c = third.Items()[0];
    ASSERT_TRUE(a.message && b.message && c.message);
    // Equal contents would not tell sharing from copying, so the origin of each hand-over is
    // compared first and the contents only after it.
    EXPECT_EQ(b.from, a.from) << "one decoded message, not a copy per record";
    EXPECT_EQ(c.from, a.from);
    EXPECT_EQ(*b.message, *a.message);
    EXPECT_EQ(*c.message, *a.message);
    EXPECT_EQ(a.message->Fields.at("t1"), 1.5);
    EXPECT_EQ(a.message->Fields.at("t2"), "v");
    EXPECT_EQ(a.message->Uid, "u1");
    pass.request_stop();
}

// An undecodable payload never reaches a handler, so the test watches it by two other ways: the
// metric, which grows by one per payload for each record that takes the uid, and the log, which is
// held to about a line a second per record and carries the count since the line before.
TEST_F(EngineOverFakes, UndecodablePayloadsAreSkippedCountedPerRecordAndReportedOnceASecond) {
    LogCapture log(base::logger::Level::Warning);
    std::stop_source pass;
    Received first, second, other;
    // Two records take u1, one takes u2; nobody takes u3, though it is subscribed.
    engine.StartLoop(pass.get_token(), {"u1"}, "g1", "", "realData", 0, first.Handler(), "r-bad-1");
    engine.StartLoop(pass.get_token(), {"u1", "u2"}, "g2", "", "realData", 0, second.Handler(),
                     "r-bad-2");
    engine.StartLoop(pass.get_token(), {"u2"}, "g3", "", "realData", 0, other.Handler(), "r-bad-3");
    ASSERT_FALSE(engine.Subscribe(pass.get_token(), {"u1", "u2", "u3"}));
    // The growth is measured from here, before the first bad payload. The metrics are keyed by the
    // record id given last to StartLoop, not by the group name, which appears in the log lines
    // instead.
    const MetricGrowth g1Skipped(base::metrics::kUndecodableMessages, "r-bad-1"),
        g2Skipped(base::metrics::kUndecodableMessages, "r-bad-2"),
        g3Skipped(base::metrics::kUndecodableMessages, "r-bad-3");

    // Invalid JSON, a time that is not a whole number, nesting over the bound.
    const std::string deep = std::string(600, '[') + std::string(600, ']');
    const std::vector<std::string> bad = {"not a message",
                                          R"({"uid":"u1","fields":{"t1":1},"time":1.5})",
                                          R"({"uid":"u1","fields":{"t1":)" + deep + "}}"};
    // Ten rounds of three payloads make 30 for each record of u1. The counts are read below
    // without any waiting, so the engine has to count a payload before DeliverText returns.
    for (int i = 0; i < 10; ++i) {
        for (const auto& payload : bad) ASSERT_TRUE(broker->DeliverText("u1", payload));
    }
    ASSERT_TRUE(broker->DeliverText("u3", bad[0]));
    // Each payload counts against both records of u1, none against g3's.
    EXPECT_EQ(g1Skipped(), 30u);
    // The g2 record takes u2 as well, but a payload counts once against it, not once per uid it
    // listens to.
    EXPECT_EQ(g2Skipped(), 30u);
    EXPECT_EQ(g3Skipped(), 0u);
    // The first of each record is reported at once, with the text of its error;
    // the others within the second wait for the next line.
    EXPECT_GE(log.Count("level=warning msg=\"接收采集数据格式转换错误:"), 3u) << log.Text();
    // A front count of 1 shows that the first bad payload was reported by itself at once, rather
    // than held back until the interval had passed.
    for (const char* name : {"g1", "g2"}) {
        const auto counts = Counts(log, "(网关 " + std::string(name) + ", ");
        ASSERT_FALSE(counts.empty()) << log.Text();
        EXPECT_EQ(counts.front(), 1u) << log.Text();
    }
    EXPECT_EQ(log.Count("(网关 g3, "), 0u) << log.Text();
    // The line of a record has its name inside the parentheses before the count, so a needle that
    // opens with the count straight away matches only the line for u3, which belongs to no record.
    EXPECT_EQ(log.Count(" (1 次)\""), 1u) << "a payload no record takes: " << log.Text();

    // A second later the next one reports what was skipped meanwhile.
    std::this_thread::sleep_for(1100ms);  // the report interval, not a wait for an event
    ASSERT_TRUE(broker->DeliverText("u1", bad[0]));
    // The first line counts 1 and the next one the 29 held back plus the payload just sent, so 1 +
    // 30 = 31. Up to three lines are allowed because the thirty deliveries may themselves run over
    // the end of a second on a slow machine; the sum must be 31 either way.
    for (const char* name : {"g1", "g2"}) {
        const auto lines =
            rowferry::testing::Reports(log.Text(), "(网关 " + std::string(name) + ", ");
        EXPECT_LE(lines.counts.size(), 3u) << log.Text();
        EXPECT_EQ(lines.Sum(), 31u) << name << "\n" << log.Text();
    }
    EXPECT_EQ(g1Skipped(), 31u);

    // Nothing undecodable was handed over; the next good message is.
    ASSERT_TRUE(broker->Deliver("u1", {{"fields", {{"t1", 2}}}, {"time", 9}}));
    ASSERT_TRUE(first.WaitCount(1));
    ASSERT_TRUE(second.WaitCount(1));
    // Time 9 in the first item shows that the good message is the first thing this handler ever
    // got, so none of the 31 bad payloads came before it.
    EXPECT_EQ(first.Items()[0].message->Time, 9);
    EXPECT_EQ(first.Size(), 1u);
    EXPECT_EQ(other.Size(), 0u);
    pass.request_stop();
}

// Both passes take the same uid on the same engine, one after the other. A loop whose pass is
// cancelled must drop out of the counting, or each bad payload would be charged to a record that
// no longer runs.
TEST_F(EngineOverFakes, UndecodablePayloadsCountOnlyAgainstTheLivePass) {
    std::stop_source cancelled, live;
    Received old, current;
    engine.StartLoop(cancelled.get_token(), {"u1"}, "old", "", "realData", 0, old.Handler(),
                     "r-pass-old");
    ASSERT_FALSE(engine.Subscribe(cancelled.get_token(), {"u1"}));
    // Once the old loop runs, its cancellation takes it away at once.
    ASSERT_TRUE(broker->Deliver("u1", {{"fields", {{"t1", 1}}}}));
    ASSERT_TRUE(old.WaitCount(1));
    cancelled.request_stop();
    // The new pass starts only after the old subscription is gone; otherwise the withdrawal of the
    // old pass could meet the fresh subscription to the same uid.
    ASSERT_EQ(broker->WaitWithdrawn({"u1"}), (std::set<std::string>{"u1"}));
    engine.StartLoop(live.get_token(), {"u1"}, "current", "", "realData", 0, current.Handler(),
                     "r-pass-new");
    ASSERT_FALSE(engine.Subscribe(live.get_token(), {"u1"}));

    const MetricGrowth newer(base::metrics::kUndecodableMessages, "r-pass-new"),
        older(base::metrics::kUndecodableMessages, "r-pass-old");
    ASSERT_TRUE(broker->DeliverText("u1", "{"));
    EXPECT_EQ(newer(), 1u);
    EXPECT_EQ(older(), 0u);
    live.request_stop();
}

// Three records see the same six messages: one template always renders, one fails on some
// messages, and one cannot be parsed at all. StartLoop reports nothing for the last; its fault
// shows only as a failure for each message, so it must not disturb the other two.
TEST_F(EngineOverFakes, TemplatesRenderEachMessageAndCountWhatTheyFailOn) {
    LogCapture log(base::logger::Level::Warning);
    std::stop_source pass;
    Received good, failing, broken;
    engine.StartLoop(pass.get_token(), {"u1"}, "good", "{{.Uid}}={{.Fields.t1}}", "realData", 0,
                     good.Handler(), "r-tmpl-good");
    engine.StartLoop(pass.get_token(), {"u1"}, "failing",
                     R"({{if .Fields.bad}}{{fail "bad data"}}{{end}}{{.Fields.t1}})", "realData", 0,
                     failing.Handler(), "r-tmpl-failing");
    engine.StartLoop(pass.get_token(), {"u1"}, "broken", "{{.Uid", "realData", 0, broken.Handler(),
                     "r-tmpl-broken");
    ASSERT_FALSE(engine.Subscribe(pass.get_token(), {"u1"}));
    const MetricGrowth goodFailures(base::metrics::kTemplateFailures, "r-tmpl-good"),
        failingFailures(base::metrics::kTemplateFailures, "r-tmpl-failing"),
        brokenFailures(base::metrics::kTemplateFailures, "r-tmpl-broken");

    // Messages 2, 4 and 6 carry "bad", on which the second template calls fail. It therefore
    // renders 1, 3 and 5 and counts three failures, while the unparsable one counts all six and
    // hands over nothing.
    for (int i = 1; i <= 6; ++i) {
        Json fields = {{"t1", i}};
        if (i % 2 == 0) fields["bad"] = true;
        ASSERT_TRUE(broker->Deliver("u1", {{"fields", fields}}));
    }
    ASSERT_TRUE(good.WaitCount(6));
    ASSERT_TRUE(failing.WaitCount(3));
    // Rendering happens on the loops, after Deliver has returned, so the failures are polled for.
    // Waiting on the good hand-overs alone would say nothing about how far the other two loops
    // have come.
    ASSERT_TRUE(Eventually([&] { return brokenFailures() == 6 && failingFailures() == 3; }));
    EXPECT_EQ(good.Texts(),
              (std::vector<std::string>{"u1=1", "u1=2", "u1=3", "u1=4", "u1=5", "u1=6"}));
    EXPECT_EQ(failing.Texts(), (std::vector<std::string>{"1", "3", "5"}));
    EXPECT_EQ(broken.Size(), 0u);
    EXPECT_EQ(goodFailures(), 0u);

    // A line each so far, for the first group that failed, with its count.
    EXPECT_EQ(log.Count("level=error msg=\"网关 failing 启动错误: template: failing:1:"), 1u)
        << log.Text();
    EXPECT_EQ(log.Count("level=error msg=\"网关 broken 启动错误: template: broken:1:"), 1u)
        << log.Text();
    // How many messages a loop takes as one group depends on timing, so the count in the first
    // line can only be bounded: from 1 to 3 for the failing template and from 1 to 6 for the
    // broken one.
    for (const auto& [name, failures] :
         {std::pair{"failing", failingFailures()}, std::pair{"broken", brokenFailures()}}) {
        const auto counts = Counts(log, "网关 " + std::string(name) + " 启动错误: ");
        ASSERT_EQ(counts.size(), 1u) << log.Text();
        EXPECT_GE(counts[0], 1u);
        EXPECT_LE(counts[0], failures);
    }
    pass.request_stop();
}

// The refused uid stands between two accepted ones, so the test sees that Subscribe goes on after
// a refusal and still returns the error. Cancelling then has to withdraw both accepted uids, and a
// withdrawal that fails is logged without stopping the others.
TEST_F(EngineOverFakes, CancellingThePassWithdrawsWhatWasMadeAndLogsEachUid) {
    LogCapture log(base::logger::Level::Info);
    broker->refused = {"bad"};
    broker->failsWithdrawal = {"u3"};
    std::stop_source pass;
    auto err = engine.Subscribe(pass.get_token(), {"u1", "bad", "u3"});
    ASSERT_TRUE(err);
    EXPECT_EQ(err->message, "订阅节点 bad 数据错误:refused");
    EXPECT_EQ(broker->Subscribed(), (std::set<std::string>{"u1", "u3"}));

    pass.request_stop();
    EXPECT_EQ(broker->WaitWithdrawn({"u1", "u3"}), (std::set<std::string>{"u1", "u3"}));
    EXPECT_TRUE(log.WaitFor("取消 u3 订阅错误:gone")) << log.Text();
    // A new pass starts once the cancelled one has withdrawn.
    ASSERT_FALSE(engine.Subscribe(std::stop_source().get_token(), {}));
    // The Subscribe with no uids has returned by now, and it waits for the cancelled pass to
    // finish withdrawing, so the log is complete and exact counts can be checked. The failed
    // withdrawal of u3 still gets its ordinary line besides the error.
    EXPECT_EQ(log.Count("取消订阅, u1"), 1u) << log.Text();
    EXPECT_EQ(log.Count("取消订阅, u3"), 1u) << log.Text();
    EXPECT_TRUE(broker->Subscribed().empty());
}

// A batch record is started with an interval of 1 and an empty mode, where the others use
// "realData" and 0. Its messages only update a cache of the latest value per point; the manual
// clock decides when that cache is handed over and emptied.
TEST_F(EngineOverFakes, BatchTicksFollowTheClockAndHandOverTheLatestValuesOnce) {
    std::stop_source pass;
    Received ticks;
    engine.StartLoop(pass.get_token(), {"u1"}, "batch", "", "", 1, ticks.Handler());
    ASSERT_FALSE(engine.Subscribe(pass.get_token(), {"u1"}));
    EXPECT_EQ(ticks.Size(), 0u) << "no tick before the clock moves";

    clock->Advance(500ms);  // 1001 s: the first tick of the 1 s job
    ASSERT_TRUE(ticks.WaitCount(1));
    ASSERT_TRUE(ticks.Items()[0].list) << "a batch is handed over as its list";
    EXPECT_TRUE(ticks.Items()[0].list->empty()) << "an empty cache still hands over";

    // Both messages go out only after the first tick has been handed over, so the empty list
    // checked above cannot have picked up their values.
    ASSERT_TRUE(
        broker->Deliver("u1", {{"fields", {{"t1", 1}, {"t2", "x"}}}, {"time", 1700000000123}}));
    ASSERT_TRUE(broker->Deliver("u1", {{"fields", {{"t1", 2}}}}));  // undated: the clock's time
    // The record's loop caches on a thread of its own, which may not even have
    // started yet, and a tick may come between the two messages: tick until the
    // last value shows (for at most 10 s), and lay the hand-overs over each
    // other in order.
    std::map<std::string, records::RealTimeData> byTag;
    std::map<std::string, size_t> times;  // how often each data point was handed over
    // An undated message is stamped when the loop handles it, which may be at any of these clock
    // readings. The first is 1001 s, or 100100 in units of 10 ms, and each turn below adds the
    // next second.
    std::vector<int64_t> shown{base::clock::UnixMillis(*clock) /
                               10};  // the clock's times, in 10 ms
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // Ends with the latest value of t1.
    for (size_t n = 2; !(byTag.count("t1") && byTag["t1"].Value == 2); ++n) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the values never showed";
        // The clock moves once per turn and the hand-over it causes is awaited before it moves
        // again, so item n - 1 belongs to this tick. Counting starts at 2 because the empty first
        // tick is already in the list.
        clock->Advance(1s);
        shown.push_back(base::clock::UnixMillis(*clock) / 10);
        ASSERT_TRUE(ticks.WaitCount(n));
        const Handed tick = ticks.Items()[n - 1];
        ASSERT_TRUE(tick.list);
        for (const auto& item : *tick.list) {
            ++times[item.TagId];
            byTag[item.TagId] = item;
        }
    }
    EXPECT_EQ(byTag["t1"].Uid, "u1");
    EXPECT_NE(std::find(shown.begin(), shown.end(), byTag["t1"].Time), shown.end())
        << "an undated message has the clock's time, in 10 ms: " << byTag["t1"].Time;
    EXPECT_EQ(byTag["t2"].Value, "x");
    // The message said 1700000000123 ms; dividing by ten drops the last digit and gives
    // 170000000012.
    EXPECT_EQ(byTag["t2"].Time, 170000000012) << "10-millisecond units";
    EXPECT_EQ(times["t2"], 1u) << "a value is handed over once";
    // Two messages carried t1, so it shows twice if a tick fell between them and once if the
    // second value replaced the first in the cache before that.
    EXPECT_LE(times["t1"], 2u);

    // A further tick with no new message must come out empty. This shows that handing over clears
    // the cache, and that a tick is not skipped for having nothing to say.
    const size_t handed = ticks.Size();
    clock->Advance(1s);
    ASSERT_TRUE(ticks.WaitCount(handed + 1));
    ASSERT_TRUE(ticks.Items()[handed].list);
    EXPECT_TRUE(ticks.Items()[handed].list->empty()) << "handed over once";

    pass.request_stop();
    EXPECT_EQ(broker->WaitWithdrawn({"u1"}), (std::set<std::string>{"u1"}));
}

// Nothing is delivered here, so both templates run over an empty list at the first tick: the
// length renders as "0", and the failing one counts a single failure for the tick and hands over
// nothing.
TEST_F(EngineOverFakes, BatchTemplatesRenderTheListAndCountTheirFailures) {
    std::stop_source pass;
    Received rendered, failing;
    engine.StartLoop(pass.get_token(), {"u1"}, "list", "{{len .}}", "", 1, rendered.Handler(),
                     "r-batch-good");
    engine.StartLoop(pass.get_token(), {"u1"}, "list-failing", R"({{fail "no"}})", "", 1,
                     failing.Handler(), "r-batch-failing");
    ASSERT_FALSE(engine.Subscribe(pass.get_token(), {"u1"}));
    const MetricGrowth failures(base::metrics::kTemplateFailures, "r-batch-failing");

    clock->Advance(500ms);  // the first tick
    ASSERT_TRUE(rendered.WaitCount(1));
    EXPECT_EQ(rendered.Items()[0].text, "0");
    EXPECT_FALSE(rendered.Items()[0].list) << "a template's output is handed over as text";
    ASSERT_TRUE(Eventually([&] { return failures() == 1; }));
    EXPECT_EQ(failing.Size(), 0u);
    pass.request_stop();
}

TEST_F(EngineOverFakes, BatchRecordsKeepTheMappedPointsUpToTheirLimitAndCountTheRest) {
    LogCapture log(base::logger::Level::Warning);
    // This engine shares the fixture's clock and broker but has its own limit. The designated
    // initialiser sets only batchValues, so the other limits keep their defaults.
    Engine bounded{platform::NewClient(clock),    100ms, 10, clock, broker,
                   EngineLimits{.batchValues = 3}};
    std::stop_source pass;
    Received ticks;
    // The record maps the points named "m..." of u1.
    bounded.StartLoop(pass.get_token(), {"u1"}, "bounded", "", "", 1, ticks.Handler(),
                      "r-batch-bounded", [](const std::string& uid, const std::string& tag) {
                          return uid == "u1" && tag.starts_with("m");
                      });
    ASSERT_FALSE(bounded.Subscribe(pass.get_token(), {"u1"}));
    const MetricGrowth drops(base::metrics::kBatchDrops, "r-batch-bounded");
    // Five mapped points meet three places, so two are dropped. The point x1 is turned away by the
    // mapping and uses no place; were it cached, a mapped point would be lost for it.
    ASSERT_TRUE(broker->Deliver(
        "u1", {{"fields", {{"m1", 1}, {"m2", 2}, {"x1", 0}, {"m3", 3}, {"m4", 4}, {"m5", 5}}}}));
    ASSERT_TRUE(Eventually([&] { return drops() == 2; })) << "m4 and m5 find the cache full";
    // A kept point takes its new value; an unmapped one is neither kept nor counted.
    ASSERT_TRUE(broker->Deliver("u1", {{"fields", {{"m1", 10}, {"x2", 0}}}}));
    ASSERT_TRUE(broker->Deliver("u1", {{"fields", {{"m6", 6}}}}));
    // The loop handles messages in the order they came, so once the drop of m6 shows, the new
    // value of m1 is in the cache too. The tick that follows therefore has one possible content.
    ASSERT_TRUE(Eventually([&] { return drops() == 3; }));

    clock->Advance(500ms);  // the first tick
    ASSERT_TRUE(ticks.WaitCount(1));
    const Handed first = ticks.Items()[0];
    ASSERT_TRUE(first.list);
    std::map<std::string, Json> values;
    for (const auto& item : *first.list) values[item.TagId] = item.Value;
    EXPECT_EQ(values, (std::map<std::string, Json>{{"m1", 10}, {"m2", 2}, {"m3", 3}}));
    // Only one line is there, with the two points dropped first. The later drop of m6 is already
    // in the metric but has no line of its own yet.
    EXPECT_EQ(Counts(log, "level=warning msg=\"网关 bounded 批量缓存已满,丢弃最新值 (上限 3 个, "),
              std::vector<uint64_t>{2})
        << log.Text();

    // The tick emptied the cache: new points fit again.
    ASSERT_TRUE(broker->Deliver("u1", {{"fields", {{"m4", 4}}}}));
    bool shown = false;
    // A tick may come before the loop has cached m4, so the ticks go on until it shows, with n
    // bounding them. The list must hold m4 alone, which also proves that m1, m2 and m3 left with
    // the first tick.
    for (size_t n = 2; !shown; ++n) {
        clock->Advance(1s);
        ASSERT_TRUE(ticks.WaitCount(n));
        const Handed tick = ticks.Items()[n - 1];
        ASSERT_TRUE(tick.list);
        shown = tick.list->size() == 1 && (*tick.list)[0].TagId == "m4";
        ASSERT_LT(n, 100u);
    }
    EXPECT_EQ(drops(), 3u);
    pass.request_stop();
}

TEST_F(EngineOverFakes, AWriteThatThrowsLosesItsGroupOnlyAndTheLoopGoesOn) {
    LogCapture log(base::logger::Level::Error);
    std::stop_source pass;
    Received after;
    // The handler runs on the loop's own thread, hence the atomic. The increment comes before the
    // comparison takes effect, so only the very first call throws.
    std::atomic<int> calls{0};
    auto handler = after.Handler();
    engine.StartLoop(pass.get_token(), {"u1"}, "throwing", "", "realData", 0,
                     [&](std::span<const Data> group) {
                         if (calls++ == 0) throw std::runtime_error("write fault");
                         handler(group);
                     });
    ASSERT_FALSE(engine.Subscribe(pass.get_token(), {"u1"}));
    ASSERT_TRUE(broker->Deliver("u1", {{"fields", {{"t1", 1}}}}));
    // The second message waits for the fault to be logged. Sent earlier, it could land in the same
    // group as the first and be lost along with it.
    ASSERT_TRUE(log.WaitFor("thread gateway write failed: write fault"));
    ASSERT_TRUE(broker->Deliver("u1", {{"fields", {{"t1", 2}}}}));
    ASSERT_TRUE(after.WaitCount(1));
    EXPECT_EQ(after.Items()[0].message->Fields.at("t1"), 2);
    pass.request_stop();
}

}  // namespace
}  // namespace rowferry::forward
