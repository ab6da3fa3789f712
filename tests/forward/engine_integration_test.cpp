// The gateway engine against a real mosquitto: subscriptions per uid, the
// per-message and batch data loops, templates, and withdrawal on cancellation.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "base/config/config.h"
#include "base/text.h"
#include "broker/mqtt/mqtt.h"
#include "forward/engine.h"
#include "platform/client.h"
#include "support/collector.h"
#include "support/log_capture.h"
#include "support/services.h"

using namespace rowferry;

using Json = nlohmann::json;
using rowferry::testing::LogCapture;

namespace {

// Collects what a handler receives.
class Received : public rowferry::testing::Collector<std::string> {
  public:
    forward::DataHandlerFunc Handler() {
        return [this](const std::string& data) { Add(data); };
    }
};

class Engine : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        auto& s = base::config::Global();
        s.SetDefault("mqtt.enable", {"true", std::nullopt});
        s.SetDefault("mqtt.host", {"127.0.0.1", std::nullopt});
        s.SetDefault("mqtt.port", {rowferry::testing::Service("MQTT_PORT"), std::nullopt});
        s.SetDefault("mqtt.username", {"", std::nullopt});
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
    engine.GatewayReceiveData(pass.get_token(), {u1}, "g1", "", "realData", 0, first.Handler());
    engine.GatewayReceiveData(pass.get_token(), {u2}, "g2", "", "realData", 0, second.Handler());
    ASSERT_FALSE(engine.ReceiveMQ(pass.get_token(), {u1, u2}));

    Send(u2, {{"uid", u2}, {"fields", {{"t1", 1}}}, {"time", 5}});
    ASSERT_TRUE(second.WaitCount(1));
    Send(u1, {{"uid", "someone-else"}, {"modelId", "m1"}, {"fields", {{"t1", 12.5}}}, {"time", 7}});
    ASSERT_TRUE(first.WaitCount(1));

    auto got = Json::parse(first.Items()[0]);
    EXPECT_EQ(got["uid"], u1);
    EXPECT_EQ(got["fields"]["t1"], 12.5);
    EXPECT_EQ(got["modelId"], "m1");
    EXPECT_EQ(got["time"], 7);
    EXPECT_EQ(first.Size(), 1u) << "the other asset's message never reaches this record";
    pass.request_stop();
}

TEST_F(Engine, BatchKeepsTheLatestValuePerAssetAndDataPoint) {
    std::stop_source pass;
    auto u1 = Uid();
    Received ticks;
    engine.GatewayReceiveData(pass.get_token(), {u1}, "batch", "", "", 1, ticks.Handler());

    // Right after a tick there is most of a second before the next one.
    ASSERT_TRUE(ticks.WaitCount(1, std::chrono::seconds(3)));
    EXPECT_EQ(ticks.Items()[0], "[]") << "an empty cache still hands over";
    rowferry::records::DataMessage m;
    m.Uid = u1;
    m.Time = 1700000000123;
    m.Fields = {{"t1", 1}, {"t2", "x"}};
    engine.Hub().Publish(m);
    m.Fields = {{"t1", 2}};
    engine.Hub().Publish(m);

    ASSERT_TRUE(ticks.WaitCount(2, std::chrono::seconds(3)));
    auto list = Json::parse(ticks.Items()[1]);
    ASSERT_EQ(list.size(), 2u) << list;
    std::map<std::string, Json> byTag;
    for (auto& item : list) byTag[item["tagId"]] = item;
    EXPECT_EQ(byTag["t1"]["value"], 2);
    EXPECT_EQ(byTag["t1"]["uid"], u1);
    EXPECT_EQ(byTag["t1"]["time"], 170000000012) << "10-millisecond units";
    EXPECT_EQ(byTag["t2"]["value"], "x");

    ASSERT_TRUE(ticks.WaitCount(3, std::chrono::seconds(3)));
    EXPECT_EQ(ticks.Items()[2], "[]") << "handed over once";
    pass.request_stop();
}

TEST_F(Engine, TemplatesRenderEscapedValuesOrLogTheirError) {
    LogCapture log;
    std::stop_source pass;
    auto u1 = Uid();
    Received good, bad;
    engine.GatewayReceiveData(pass.get_token(), {u1}, "good", "{{.Uid}}={{.Fields.t1}}", "realData",
                              0, good.Handler());
    engine.GatewayReceiveData(pass.get_token(), {u1}, "bad", "{{.Uid", "realData", 0,
                              bad.Handler());
    ASSERT_FALSE(engine.ReceiveMQ(pass.get_token(), {u1}));

    Send(u1, {{"fields", {{"t1", "say \"hi\" & <bye>"}}}});
    Send(u1, {{"fields", {{"t1", 1}}}});
    ASSERT_TRUE(good.WaitCount(2));
    // Broker messages are handled on a pool, so two of one uid may swap places.
    auto items = good.Items();
    std::sort(items.begin(), items.end());
    EXPECT_EQ(items,
              (std::vector<std::string>{u1 + "=1", u1 + "=say &#34;hi&#34; &amp; &lt;bye&gt;"}));
    EXPECT_TRUE(log.WaitFor("网关 bad 启动错误: template: bad:1:", 2)) << log.Text();
    EXPECT_EQ(bad.Size(), 0u);
    pass.request_stop();
}

TEST_F(Engine, AFailedSubscriptionNamesItsUidAndTheOthersStayUntilCancelled) {
    LogCapture log(rowferry::base::logger::Level::Info);
    std::stop_source pass;
    auto u1 = Uid(), u3 = Uid();
    const std::string bad = "u-\xff";  // not valid UTF-8: no broker takes it
    Received got;
    engine.GatewayReceiveData(pass.get_token(), {u1, u3}, "g", "", "realData", 0, got.Handler());
    auto err = engine.ReceiveMQ(pass.get_token(), {u1, bad, u3});
    ASSERT_TRUE(err);
    EXPECT_TRUE(err->message.starts_with("订阅节点 " + bad + " 数据错误:")) << err->message;

    Send(u1, {{"fields", {{"t1", 1}}}});
    ASSERT_TRUE(got.WaitCount(1));
    pass.request_stop();
    EXPECT_TRUE(log.WaitFor("取消订阅, " + u1));
    EXPECT_TRUE(log.WaitFor("取消订阅, " + u3));
    ASSERT_FALSE(engine.ReceiveMQ(std::stop_source().get_token(), {}));
    EXPECT_EQ(log.Count("取消订阅,"), 2u);
}

TEST_F(Engine, CancellingThePassWithdrawsEveryUidAndEndsItsLoops) {
    LogCapture log(rowferry::base::logger::Level::Info);
    std::stop_source cancelled, live;
    auto u1 = Uid(), u2 = Uid();
    Received old, clock;
    engine.GatewayReceiveData(cancelled.get_token(), {u1, u2}, "old", "", "", 1, old.Handler());
    engine.GatewayReceiveData(live.get_token(), {}, "clock", "", "", 1, clock.Handler());
    ASSERT_FALSE(engine.ReceiveMQ(cancelled.get_token(), {u1, u2}));
    ASSERT_FALSE(engine.ReceiveMQ(cancelled.get_token(), {}));

    cancelled.request_stop();
    EXPECT_TRUE(log.WaitFor("取消订阅, " + u1));
    EXPECT_TRUE(log.WaitFor("取消订阅, " + u2));
    // The next pass waits for the withdrawal of the cancelled one.
    ASSERT_FALSE(engine.ReceiveMQ(live.get_token(), {}));
    EXPECT_EQ(log.Count("取消订阅,"), 2u);

    size_t before = old.Size();
    size_t now = clock.Size();
    ASSERT_TRUE(clock.WaitCount(now + 2, std::chrono::seconds(4)));
    EXPECT_EQ(old.Size(), before) << "the cancelled record's tick job is removed";
    live.request_stop();
}

}  // namespace
