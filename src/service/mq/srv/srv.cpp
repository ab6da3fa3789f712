/*
 * Subscribes and publishes through MQTT or RabbitMQ behind one service interface. A service method
 * fails with a "not enabled" message when its client or channel is null. A uid becomes an MQTT
 * topic or a routing key by putting a prefix before it, in subscribing and unsubscribing alike.
 * The two default handlers choose the transport from DataAction at each call.
 */
#include "service/mq/srv/srv.h"

#include "service/mq/mqtt/mqtt.h"
#include "service/mq/rabbit/rabbit.h"
#include "service/tools/tools.h"

namespace rowferry::service::mq::srv {
namespace {

const char* const kMqttDisabled = "MQTT is not enabled (mqtt.enable is false)";
const char* const kRabbitDisabled = "RabbitMQ is not enabled (rabbit.enable is false)";

}  // namespace

Status mqttService::Consume(const std::string& topic, Handler handler) {
    if (!mqtt::Client) return Fail(kMqttDisabled);
    return mqtt::Client->Subscribe(topic, 0, std::move(handler));
}

Status mqttService::Publish(const std::string& topic, const std::string& payload) {
    if (!mqtt::Client) return Fail(kMqttDisabled);
    return mqtt::Client->Publish(topic, payload, 0, false);
}

Status mqttService::UnSub(const std::string& topic) {
    if (!mqtt::Client) return Fail(kMqttDisabled);
    return mqtt::Client->Unsubscribe(topic);
}

Status mqttService::UnSubUid(const std::string& uid) {
    return UnSub(mqtt::Topic + uid);
}

Status rabbitService::Consume(const std::string& topic, Handler handler) {
    if (!rabbit::Channel) return Fail(kRabbitDisabled);
    auto& ch = *rabbit::Channel;
    // The order matters: the queue's name is needed to bind it, the exchange must exist before the
    // binding, and the consumer starts last, once the rest is set up.
    auto name = ch.QueueDeclare(queue, true, true, false);
    if (!name) return name.error();
    if (auto err = ch.ExchangeDeclare(exchange, "topic", true, false, false)) return err;
    if (auto err = ch.QueueBind(*name, exchange, topic)) return err;
    if (auto err = ch.Qos(1, 0, false)) return err;
    // The topic doubles as the consumer's name, which UnSub later passes to Cancel. UnSubUid
    // rebuilds the same text from the routing key prefix and the uid.
    return ch.Consume(*name, topic, true, false, false, std::move(handler));
}

Status rabbitService::Publish(const std::string& topic, const std::string& payload) {
    if (!rabbit::Channel) return Fail(kRabbitDisabled);
    return rabbit::Channel->Publish(exchange, topic, false, false, "text/plain", 1, payload);
}

Status rabbitService::UnSub(const std::string& consume) {
    if (!rabbit::Channel) return Fail(kRabbitDisabled);
    return rabbit::Channel->Cancel(consume);
}

Status rabbitService::UnSubUid(const std::string& uid) {
    return UnSub(rabbit::RoutingKey + uid);
}

std::unique_ptr<MQService> NewRabbitService(std::string queue, std::string exchange) {
    return std::make_unique<rabbitService>(std::move(queue), std::move(exchange));
}

Status DefaultRealtimeUidDataHandler(const std::string& uid, Handler handler) {
    if (DataAction == "rabbit") {
        // With no queue configured, each call gets a random name of its own, so subscriptions do
        // not compete for the messages of one queue.
        std::string queue =
            rabbit::Queue.empty() ? "queue" + tools::GetRandomString(10) : rabbit::Queue;
        return NewRabbitService(queue, kDataExchange)
            ->Consume(rabbit::RoutingKey + uid, std::move(handler));
    }
    return mqttService{}.Consume(mqtt::Topic + uid, std::move(handler));
}

UidsSubscribed DefaultRealtimeUidsDataHandler(
    const std::vector<std::string>& uids,
    const std::function<Handler(const std::string& uid)>& handlerOf) {
    UidsSubscribed out;
    // One uid at a time for RabbitMQ, and also when MQTT has no client: the first uid then fails
    // with the "not enabled" error and the loop stops. An empty list yields no error.
    if (DataAction == "rabbit" || !mqtt::Client) {
        for (const auto& uid : uids) {
            if (auto err = DefaultRealtimeUidDataHandler(uid, handlerOf(uid))) {
                out.failedUid = uid;
                out.err = std::move(err);
                break;
            }
            out.made.push_back(uid);
        }
        return out;
    }
    std::vector<std::string> topics;
    std::vector<mqtt::MessageHandler> handlers;
    topics.reserve(uids.size());
    handlers.reserve(uids.size());
    // Topics, handlers and results are matched to uids by position, so the order must be the same
    // in each.
    for (const auto& uid : uids) {
        topics.push_back(mqtt::Topic + uid);
        handlers.push_back(handlerOf(uid));
    }
    // The engine's handlers hand each message into bounded queues and never
    // wait: they run on the client's thread.
    auto results = mqtt::Client->SubscribeMany(topics, 0, std::move(handlers), true);
    // Every uid granted stays subscribed, also those after a failed one, so
    // that each is withdrawn with the others.
    for (size_t i = 0; i < uids.size(); ++i) {
        // An empty status means success. The first failure is the one reported; later ones are
        // dropped.
        if (!results[i]) {
            out.made.push_back(uids[i]);
        } else if (out.failedUid.empty()) {
            out.failedUid = uids[i];
            out.err = std::move(results[i]);
        }
    }
    return out;
}

}  // namespace rowferry::service::mq::srv
