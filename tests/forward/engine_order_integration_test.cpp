// Order and loss on the road into a record: 20,000 messages of 200 assets,
// published as fast as the publisher goes, reach the record's loop each asset's
// in the order published, none lost and none twice, on mosquitto and on
// RabbitMQ. The hub waits long for a full queue here, so that a machine
// busy with other work slows the run down but never drops a message.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "base/config/config.h"
#include "base/text.h"
#include "broker/data_source.h"
#include "broker/mqtt/mqtt.h"
#include "broker/rabbit/rabbit.h"
#include "forward/engine.h"
#include "platform/client.h"
#include "support/config.h"
#include "support/hand_overs.h"
#include "support/services.h"

using namespace rowferry;

namespace {

constexpr int kAssets = 200, kPerAsset = 100;

class Order : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        auto& s = base::config::Global();
        rowferry::testing::UseSharedMosquitto();
        s.SetDefault("rabbit.enable", {"true", std::nullopt});
        s.SetDefault("rabbit.host", {"127.0.0.1", std::nullopt});
        s.SetDefault("rabbit.port", {rowferry::testing::Service("RABBIT_PORT"), std::nullopt});
        s.SetDefault("rabbit.username", {rowferry::testing::Service("RABBIT_USER"), std::nullopt});
        s.SetDefault("rabbit.password",
                     {rowferry::testing::Service("RABBIT_PASSWORD"), std::nullopt});
        s.SetDefault("rabbit.vhost", {rowferry::testing::Service("RABBIT_VHOST"), std::nullopt});
        broker::mqtt::Init();  // a failure ends the process
        broker::rabbit::Init();
    }

    // Runs the whole exchange over `source`, publishing each message with `publish`.
    template <typename PublishFunc>
    void Run(std::shared_ptr<broker::DataSource> source, PublishFunc publish) {
        forward::Engine engine(platform::NewClient(), std::chrono::seconds(60), 10,
                               base::clock::System(), source);
        std::vector<std::string> uids(kAssets);
        for (auto& uid : uids) uid = "o-" + base::text::GetRandomString(8);
        std::stop_source pass;
        rowferry::testing::HandOvers got;
        engine.StartLoop(pass.get_token(), uids, "order", "", "realData", 0, got.Handler());
        ASSERT_FALSE(engine.Subscribe(pass.get_token(), uids));

        for (int n = 0; n < kPerAsset; ++n) {
            for (const auto& uid : uids) {
                publish(uid, R"({"uid":")" + uid + R"(","time":1,"fields":{"n":)" +
                                 std::to_string(n) + "}}");
            }
        }
        ASSERT_TRUE(got.WaitCount(size_t{kAssets} * kPerAsset, std::chrono::seconds(120)))
            << got.Size() << " of " << kAssets * kPerAsset;

        std::map<std::string, std::vector<int>> byAsset;
        for (const auto& h : got.Items()) {
            ASSERT_TRUE(h.message);
            byAsset[h.message->Uid].push_back(h.message->Fields.at("n").get<int>());
        }
        ASSERT_EQ(byAsset.size(), size_t{kAssets});
        std::vector<int> want(kPerAsset);
        for (int n = 0; n < kPerAsset; ++n) want[n] = n;
        for (const auto& [uid, seen] : byAsset) EXPECT_EQ(seen, want) << uid;
        pass.request_stop();
    }
};

TEST_F(Order, OnMqttEveryAssetsMessagesArriveOnceInOrder) {
    // A connection of its own publishes, as the platform does: the broker's
    // answers to it never wait behind the messages it sends to the subscriber.
    broker::mqtt::Options o;
    o.host = "127.0.0.1";
    o.port = rowferry::testing::ServicePort("MQTT_PORT");
    o.clientId = "rowferry-order-" + base::text::GetRandomString(8);
    auto publisher = broker::mqtt::Connection::Connect(o, nullptr);
    ASSERT_TRUE(publisher.ok()) << publisher.error().text();
    Run(broker::MqttDataSource("data/"), [&](const std::string& uid, const std::string& payload) {
        ASSERT_FALSE((*publisher)->Publish("data/" + uid, payload, 1, false));
    });
}

TEST_F(Order, OnRabbitMqEveryAssetsMessagesArriveOnceInOrder) {
    for (const std::string& queue : {std::string(), "order-" + base::text::GetRandomString(6)}) {
        SCOPED_TRACE(queue.empty() ? "a queue per asset" : "a shared queue");
        Run(broker::RabbitDataSource(queue, "data."),
            [](const std::string& uid, const std::string& payload) {
                ASSERT_FALSE(broker::rabbit::Channel->Publish(broker::kDataExchange, "data." + uid,
                                                              false, false, "application/json", 1,
                                                              payload));
            });
    }
}

}  // namespace
