// The forwarding engine against a real mosquitto: subscriptions per uid, the
// per-message and batch data loops, templates, and withdrawal on cancellation.
// The data reach the test through the group handler, as they reach a
// forwarding job.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "base/config/config.h"
#include "base/metrics/metrics.h"
#include "base/text.h"
#include "broker/mqtt/mqtt.h"
#include "forward/engine.h"
#include "platform/client.h"
#include "support/config.h"
#include "support/eventually.h"
#include "support/hand_overs.h"
#include "support/log_capture.h"
#include "support/services.h"

using namespace rowferry;

using Json = nlohmann::json;
using rowferry::testing::LogCapture;

namespace {

using Received = rowferry::testing::HandOvers;

class Engine : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        rowferry::testing::UseSharedMosquitto();
        broker::mqtt::Init();
    }

    static std::string Uid() { return "u-" + base::text::GetRandomString(8); }

    static void Send(const std::string& uid, const Json& message) {
        ASSERT_FALSE(broker::mqtt::Client->Publish("data/" + uid, message.dump(), 0, false));
    }

    forward::Engine engine{rowferry::platform::NewClient(), std::chrono::milliseconds(100), 10};
};

TEST_F(Engine, PerMessageDataCarriesTheSubscribedUidAndOnlyTheRecordsAssets) {
    std::stop_source pass;
    auto u1 = Uid(), u2 = Uid();
    Received first, second;
    engine.StartLoop(pass.get_token(), {u1}, "g1", "", "realData", 0, first.Handler());
    engine.StartLoop(pass.get_token(), {u2}, "g2", "", "realData", 0, second.Handler());
    ASSERT_FALSE(engine.Subscribe(pass.get_token(), {u1, u2}));

    Send(u2, {{"uid", u2}, {"fields", {{"t1", 1}}}, {"time", 5}});
    ASSERT_TRUE(second.WaitCount(1));
    Send(u1, {{"uid", "someone-else"}, {"modelId", "m1"}, {"fields", {{"t1", 12.5}}}, {"time", 7}});
    ASSERT_TRUE(first.WaitCount(1));

    const auto got = first.Items()[0].message;
    ASSERT_TRUE(got) << "without a template the decoded message is handed over";
    EXPECT_EQ(got->Uid, u1);
    EXPECT_EQ(got->Fields.at("t1"), 12.5);
    EXPECT_EQ(got->ModelID, "m1");
    EXPECT_EQ(got->Time, 7);
    EXPECT_EQ(first.Size(), 1u) << "the other asset's message never reaches this record";
    pass.request_stop();
}

TEST_F(Engine, BatchKeepsTheLatestValuePerAssetAndDataPoint) {
    std::stop_source pass;
    auto u1 = Uid();
    Received ticks;
    engine.StartLoop(pass.get_token(), {u1}, "batch", "", "", 1, ticks.Handler());
    ASSERT_FALSE(engine.Subscribe(pass.get_token(), {u1}));

    // Right after a tick there is most of a second before the next one.
    ASSERT_TRUE(ticks.WaitCount(1, std::chrono::seconds(3)));
    ASSERT_TRUE(ticks.Items()[0].list) << "a batch is handed over as its list";
    EXPECT_TRUE(ticks.Items()[0].list->empty()) << "an empty cache still hands over";
    Send(u1, {{"time", 1700000000123}, {"fields", {{"t1", 1}, {"t2", "x"}}}});
    Send(u1, {{"time", 1700000000123}, {"fields", {{"t1", 2}}}});

    // Both messages reach the same tick unless one fell just behind it: lay
    // the ticks over each other until t1 shows its last value.
    std::map<std::string, rowferry::records::RealTimeData> byTag;
    std::map<std::string, size_t> times;  // how often each data point was handed over
    size_t ticked = 1;
    while (!(byTag.count("t1") && byTag["t1"].Value == 2)) {
        ASSERT_LT(ticked, 4u) << "the values never showed";
        ASSERT_TRUE(ticks.WaitCount(ticked + 1, std::chrono::seconds(3)));
        const auto tick = ticks.Items()[ticked++];
        ASSERT_TRUE(tick.list);
        for (const auto& item : *tick.list) {
            ++times[item.TagId];
            byTag[item.TagId] = item;
        }
    }
    ASSERT_EQ(byTag.size(), 2u);
    EXPECT_EQ(byTag["t1"].Uid, u1);
    EXPECT_EQ(byTag["t1"].Time, 170000000012) << "10-millisecond units";
    EXPECT_EQ(byTag["t2"].Value, "x");
    EXPECT_EQ(times["t2"], 1u) << "a value is handed over once";

    ASSERT_TRUE(ticks.WaitCount(ticked + 1, std::chrono::seconds(3)));
    ASSERT_TRUE(ticks.Items()[ticked].list);
    EXPECT_TRUE(ticks.Items()[ticked].list->empty()) << "handed over once";
    pass.request_stop();
}

TEST_F(Engine, TemplatesRenderEscapedValuesOrReportAndCountTheirError) {
    LogCapture log;
    std::stop_source pass;
    auto u1 = Uid();
    const std::string badId = "r-bad-" + u1;
    Received good, bad;
    engine.StartLoop(pass.get_token(), {u1}, "good", "{{.Uid}}={{.Fields.t1}}", "realData", 0,
                     good.Handler());
    engine.StartLoop(pass.get_token(), {u1}, "bad", "{{.Uid", "realData", 0, bad.Handler(), badId);
    ASSERT_FALSE(engine.Subscribe(pass.get_token(), {u1}));

    Send(u1, {{"fields", {{"t1", "say \"hi\" & <bye>"}}}});
    Send(u1, {{"fields", {{"t1", 1}}}});
    ASSERT_TRUE(good.WaitCount(2));
    // Broker messages are handled on a pool, so two of one uid may swap places.
    auto items = good.Texts();
    std::sort(items.begin(), items.end());
    EXPECT_EQ(items,
              (std::vector<std::string>{u1 + "=1", u1 + "=say &#34;hi&#34; &amp; &lt;bye&gt;"}));
    // Both messages fail the bad template: counted, and reported at once for
    // the first failure, the second within the same second waiting for the
    // next line.
    const auto& failures =
        rowferry::base::metrics::GetCounter(rowferry::base::metrics::kTemplateFailures,
                                            {{rowferry::base::metrics::kGatewayLabel, badId}});
    EXPECT_TRUE(rowferry::testing::Eventually([&] { return failures.Value() == 2; }))
        << failures.Value();
    EXPECT_TRUE(log.WaitFor("网关 bad 启动错误: template: bad:1:")) << log.Text();
    EXPECT_EQ(log.Count("网关 bad 启动错误: template: bad:1:"), 1u) << log.Text();
    EXPECT_EQ(bad.Size(), 0u);
    pass.request_stop();
}

TEST_F(Engine, AFailedSubscriptionNamesItsUidAndTheOthersStayUntilCancelled) {
    LogCapture log(rowferry::base::logger::Level::Info);
    std::stop_source pass;
    auto u1 = Uid(), u3 = Uid();
    const std::string bad = "u-\xff";  // not valid UTF-8: no broker takes it
    Received got;
    engine.StartLoop(pass.get_token(), {u1, u3}, "g", "", "realData", 0, got.Handler());
    auto err = engine.Subscribe(pass.get_token(), {u1, bad, u3});
    ASSERT_TRUE(err);
    EXPECT_TRUE(err->message.starts_with("订阅节点 " + bad + " 数据错误:")) << err->message;

    Send(u1, {{"fields", {{"t1", 1}}}});
    ASSERT_TRUE(got.WaitCount(1));
    pass.request_stop();
    EXPECT_TRUE(log.WaitFor("取消订阅, " + u1));
    EXPECT_TRUE(log.WaitFor("取消订阅, " + u3));
    ASSERT_FALSE(engine.Subscribe(std::stop_source().get_token(), {}));
    EXPECT_EQ(log.Count("取消订阅,"), 2u);
}

TEST_F(Engine, CancellingThePassWithdrawsEveryUidAndEndsItsLoops) {
    LogCapture log(rowferry::base::logger::Level::Info);
    std::stop_source cancelled, live;
    auto u1 = Uid(), u2 = Uid();
    Received old, clock;
    engine.StartLoop(cancelled.get_token(), {u1, u2}, "old", "", "", 1, old.Handler());
    engine.StartLoop(live.get_token(), {}, "clock", "", "", 1, clock.Handler());
    ASSERT_FALSE(engine.Subscribe(cancelled.get_token(), {u1, u2}));
    ASSERT_FALSE(engine.Subscribe(cancelled.get_token(), {}));

    cancelled.request_stop();
    EXPECT_TRUE(log.WaitFor("取消订阅, " + u1));
    EXPECT_TRUE(log.WaitFor("取消订阅, " + u2));
    // The next pass waits for the withdrawal of the cancelled one.
    ASSERT_FALSE(engine.Subscribe(live.get_token(), {}));
    EXPECT_EQ(log.Count("取消订阅,"), 2u);

    size_t before = old.Size();
    size_t now = clock.Size();
    ASSERT_TRUE(clock.WaitCount(now + 2, std::chrono::seconds(4)));
    EXPECT_EQ(old.Size(), before) << "the cancelled record's tick job is removed";
    live.request_stop();
}

}  // namespace
