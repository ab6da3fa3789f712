#include <gtest/gtest.h>

#include "base/config/config.h"
#include "broker/data_source.h"
#include "broker/mqtt/mqtt.h"
#include "broker/rabbit/rabbit.h"

namespace rowferry::broker {
namespace {

// No broker is enabled in this process: every operation is an error result.
TEST(MQService, BrokerNotEnabledGivesAnErrorResult) {
    mqttService mqtt;
    auto rabbit = NewRabbitService("queue1", kDataExchange);
    auto noop = [](const std::string&, const std::string&) {};
    for (MQService* s : {static_cast<MQService*>(&mqtt), rabbit.get()}) {
        const std::string want = s == &mqtt ? "MQTT is not enabled" : "RabbitMQ is not enabled";
        for (auto err : {s->Consume("data/A1", noop), s->Publish("data/A1", "x"),
                         s->UnSub("data/A1"), s->UnSubUid("A1")}) {
            ASSERT_TRUE(err.has_value());
            EXPECT_NE(err->text().find(want), std::string::npos) << err->text();
        }
    }
    for (const char* action : {"mqtt", "rabbit", "other"}) {
        DataAction = action;
        EXPECT_TRUE(DefaultRealtimeUidDataHandler("A1", noop).has_value()) << action;
    }
    DataAction = "mqtt";
}

TEST(DataSource, FollowsDataActionAndRefusesTheFirstUidOfABrokerNotEnabled) {
    auto source = ConfiguredDataSource();
    auto noop = [](const std::string&, const std::string&) {};
    for (const char* action : {"mqtt", "rabbit"}) {
        DataAction = action;
        const std::string want =
            DataAction == "rabbit" ? "RabbitMQ is not enabled" : "MQTT is not enabled";
        auto out = source->Subscribe({"A1", "A2"}, noop);
        EXPECT_TRUE(out.made.empty()) << action;
        EXPECT_EQ(out.failedUid, "A1") << action;
        ASSERT_TRUE(out.err.has_value()) << action;
        EXPECT_NE(out.err->text().find(want), std::string::npos) << out.err->text();
        auto withdrawn = source->Withdraw("A1");
        ASSERT_TRUE(withdrawn.has_value()) << action;
        EXPECT_NE(withdrawn->text().find(want), std::string::npos) << withdrawn->text();
        auto none = source->Subscribe({}, noop);
        EXPECT_TRUE(none.made.empty() && none.failedUid.empty() && !none.err) << action;
    }
    DataAction = "mqtt";
}

TEST(MQService, DisabledBrokersKeepTheirDefaultNames) {
    auto& store = base::config::Global();
    store.SetDefault("mqtt.topic", {"elsewhere/", std::nullopt});
    store.SetDefault("rabbit.queue", {"shared", std::nullopt});
    store.SetDefault("rabbit.routingKey", {"elsewhere.", std::nullopt});
    broker::mqtt::Init();
    broker::rabbit::Init();
    EXPECT_FALSE(broker::mqtt::Client);
    EXPECT_EQ(broker::mqtt::Topic, "data/");
    EXPECT_FALSE(broker::rabbit::conn);
    EXPECT_FALSE(broker::rabbit::Channel);
    EXPECT_EQ(broker::rabbit::Queue, "");
    EXPECT_EQ(broker::rabbit::RoutingKey, "data.");
    // Closing what was never opened does nothing.
    broker::mqtt::Close();
    broker::rabbit::Close();
}

TEST(ManagementClient, IsOnlyMadeFromHostPortAndCredentials) {
    struct Case {
        std::string host;
        int64_t port;
        bool ok;
        std::string endpoint;
    };
    const Case cases[] = {
        {"127.0.0.1", 15672, true, "http://127.0.0.1:15672"},
        {"", 0, true, "http://:0"},
        {"rabbit.local", 8080, true, "http://rabbit.local:8080"},
        {"a b", 15672, false, ""},
        {"a/b", 15672, false, ""},
    };
    for (const auto& c : cases) {
        auto m = broker::rabbit::NewManagementClient(c.host, c.port, "u", "p/?#");
        ASSERT_EQ(m.ok(), c.ok) << c.host;
        if (c.ok) {
            EXPECT_EQ(m->endpoint, c.endpoint);
            EXPECT_EQ(m->username, "u");
            EXPECT_EQ(m->password, "p/?#");
        }
    }
}

}  // namespace
}  // namespace rowferry::broker
