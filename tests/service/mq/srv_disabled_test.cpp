/*
 * Drives the MQTT and RabbitMQ services through their common interface, then the realtime handler
 * that picks a broker by name, and expects an error from each call.
 */
#include <gtest/gtest.h>

#include "service/mq/srv/srv.h"

namespace rowferry::service::mq::srv {
namespace {

// No broker is enabled in this process: every operation is an error result.
TEST(MQService, BrokerNotEnabledGivesAnErrorResult) {
    mqttService mqtt;
    auto rabbit = NewRabbitService("queue1", kDataExchange);
    auto noop = [](const std::string&, const std::string&) {};
    // The cast gives both elements one type, as the deduced initializer list requires.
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
    // DataAction is shared state, so "other" must not remain set for later tests.
    DataAction = "mqtt";
}

}  // namespace
}  // namespace rowferry::service::mq::srv
