#include "broker/data_source.h"

#include <algorithm>

#include "base/text.h"
#include "broker/mqtt/mqtt.h"
#include "broker/rabbit/rabbit.h"

namespace rowferry::broker {
namespace {

const char* const kMqttDisabled = "MQTT is not enabled (mqtt.enable is false)";
const char* const kRabbitDisabled = "RabbitMQ is not enabled (rabbit.enable is false)";

// Uids subscribed on RabbitMQ per batch. Each batch is one request of the
// connection's I/O thread, which other callers wait behind.
constexpr size_t kRabbitBatch = 250;

// The methods of one subscription, appended to `ops`: declare the queue
// (durable, deleted with its last consumer), declare the exchange (topic,
// durable), bind the queue with the routing key `topic`, prefetch 1 message
// for the consumers started from now on, and start the consumer tagged
// `topic` with automatic acknowledgement. An empty `queue` has the broker draw
// a name, which the empty name of the later methods then stands for (the
// channel's last declared queue).
constexpr size_t kOpsPerSubscription = 5;
void AppendSubscription(std::vector<broker::rabbit::Op>& ops, const std::string& queue,
                        const std::string& exchange, const std::string& topic, Handler handler) {
    ops.push_back(broker::rabbit::QueueDeclareOp{queue, true, true, false});
    ops.push_back(broker::rabbit::ExchangeDeclareOp{exchange, "topic", true, false, false});
    ops.push_back(broker::rabbit::QueueBindOp{queue, exchange, topic});
    ops.push_back(broker::rabbit::QosOp{1, 0, false});
    ops.push_back(broker::rabbit::ConsumeOp{queue, topic, true, false, false, std::move(handler)});
}

// The queue of a new subscription of realtime data.
std::string DataQueue() {
    return broker::rabbit::Queue.empty() ? "queue" + base::text::GetRandomString(10)
                                         : broker::rabbit::Queue;
}

using HandlerOf = std::function<Handler(const std::string& uid)>;

bool RabbitCarriesData() {
    return DataAction == "rabbit";
}

// The outcome of subscribing `uids` on a broker that is not enabled.
UidsSubscribed NotEnabled(const std::vector<std::string>& uids, const char* why) {
    UidsSubscribed out;
    if (!uids.empty()) {
        out.failedUid = uids.front();
        out.err = Fail(why);
    }
    return out;
}

UidsSubscribed SubscribeRabbit(const std::vector<std::string>& uids, const HandlerOf& handlerOf) {
    if (!broker::rabbit::Channel) return NotEnabled(uids, kRabbitDisabled);
    UidsSubscribed out;
    for (size_t first = 0; first < uids.size(); first += kRabbitBatch) {
        const size_t n = std::min(kRabbitBatch, uids.size() - first);
        std::vector<broker::rabbit::Op> ops;
        ops.reserve(n * kOpsPerSubscription);
        for (size_t i = first; i < first + n; ++i) {
            AppendSubscription(ops, DataQueue(), kDataExchange,
                               broker::rabbit::RoutingKey + uids[i], handlerOf(uids[i]));
        }
        auto done = broker::rabbit::Channel->Pipeline(std::move(ops));
        const size_t made = done.done / kOpsPerSubscription;
        out.made.insert(out.made.end(), uids.begin() + static_cast<std::ptrdiff_t>(first),
                        uids.begin() + static_cast<std::ptrdiff_t>(first + made));
        if (done.err) {
            out.failedUid = uids[first + made];
            out.err = std::move(done.err);
            return out;
        }
    }
    return out;
}

UidsSubscribed SubscribeMqtt(const std::vector<std::string>& uids, const HandlerOf& handlerOf) {
    if (!broker::mqtt::Client) return NotEnabled(uids, kMqttDisabled);
    UidsSubscribed out;
    std::vector<std::string> topics;
    std::vector<broker::mqtt::MessageHandler> handlers;
    topics.reserve(uids.size());
    handlers.reserve(uids.size());
    for (const auto& uid : uids) {
        topics.push_back(broker::mqtt::Topic + uid);
        handlers.push_back(handlerOf(uid));
    }
    // The engine's handlers hand each message into bounded queues and never
    // wait: they run on the client's thread.
    auto results = broker::mqtt::Client->SubscribeMany(topics, 0, std::move(handlers), true);
    // Every uid granted stays subscribed, also those after a failed one, so
    // that each is withdrawn with the others.
    for (size_t i = 0; i < uids.size(); ++i) {
        if (!results[i]) {
            out.made.push_back(uids[i]);
        } else if (out.failedUid.empty()) {
            out.failedUid = uids[i];
            out.err = std::move(results[i]);
        }
    }
    return out;
}

// Each handler of a subscription hands its messages to `handler` under the uid
// that `uidOf(subscribed uid, topic)` gives.
template <typename UidOf>
HandlerOf ByUid(DataSource::DataHandler handler, UidOf uidOf) {
    auto shared = std::make_shared<const DataSource::DataHandler>(std::move(handler));
    return [shared, uidOf](const std::string& uid) -> Handler {
        return [shared, uidOf, uid](const std::string& topic, const std::string& payload) {
            (*shared)(uidOf(uid, topic), payload);
        };
    };
}

class MqttData final : public DataSource {
  public:
    UidsSubscribed Subscribe(const std::vector<std::string>& uids, DataHandler handler) override {
        // Each topic names exactly one uid.
        return SubscribeMqtt(
            uids, ByUid(std::move(handler),
                        [](const std::string& uid, const std::string&) -> const std::string& {
                            return uid;
                        }));
    }
    Status Withdraw(const std::string& uid) override { return mqttService{}.UnSubUid(uid); }
};

class RabbitData final : public DataSource {
  public:
    UidsSubscribed Subscribe(const std::vector<std::string>& uids, DataHandler handler) override {
        return SubscribeRabbit(
            uids, ByUid(std::move(handler), [](const std::string& uid, const std::string& key) {
                return key.starts_with(broker::rabbit::RoutingKey)
                           ? key.substr(broker::rabbit::RoutingKey.size())
                           : uid;
            }));
    }
    Status Withdraw(const std::string& uid) override {
        return rabbitService("", kDataExchange).UnSubUid(uid);
    }
};

class Configured final : public DataSource {
  public:
    UidsSubscribed Subscribe(const std::vector<std::string>& uids, DataHandler handler) override {
        return named().Subscribe(uids, std::move(handler));
    }
    Status Withdraw(const std::string& uid) override { return named().Withdraw(uid); }

  private:
    DataSource& named() {
        if (RabbitCarriesData()) return rabbit_;
        return mqtt_;
    }
    MqttData mqtt_;
    RabbitData rabbit_;
};

}  // namespace

Status mqttService::Consume(const std::string& topic, Handler handler) {
    if (!broker::mqtt::Client) return Fail(kMqttDisabled);
    return broker::mqtt::Client->Subscribe(topic, 0, std::move(handler));
}

Status mqttService::Publish(const std::string& topic, const std::string& payload) {
    if (!broker::mqtt::Client) return Fail(kMqttDisabled);
    return broker::mqtt::Client->Publish(topic, payload, 0, false);
}

Status mqttService::UnSub(const std::string& topic) {
    if (!broker::mqtt::Client) return Fail(kMqttDisabled);
    return broker::mqtt::Client->Unsubscribe(topic);
}

Status mqttService::UnSubUid(const std::string& uid) {
    return UnSub(broker::mqtt::Topic + uid);
}

Status rabbitService::Consume(const std::string& topic, Handler handler) {
    if (!broker::rabbit::Channel) return Fail(kRabbitDisabled);
    std::vector<broker::rabbit::Op> ops;
    AppendSubscription(ops, queue, exchange, topic, std::move(handler));
    return broker::rabbit::Channel->Pipeline(std::move(ops)).err;
}

Status rabbitService::Publish(const std::string& topic, const std::string& payload) {
    if (!broker::rabbit::Channel) return Fail(kRabbitDisabled);
    return broker::rabbit::Channel->Publish(exchange, topic, false, false, "text/plain", 1,
                                            payload);
}

Status rabbitService::UnSub(const std::string& consume) {
    if (!broker::rabbit::Channel) return Fail(kRabbitDisabled);
    return broker::rabbit::Channel->Cancel(consume);
}

Status rabbitService::UnSubUid(const std::string& uid) {
    return UnSub(broker::rabbit::RoutingKey + uid);
}

std::unique_ptr<MQService> NewRabbitService(std::string queue, std::string exchange) {
    return std::make_unique<rabbitService>(std::move(queue), std::move(exchange));
}

Status DefaultRealtimeUidDataHandler(const std::string& uid, Handler handler) {
    if (RabbitCarriesData()) {
        return NewRabbitService(DataQueue(), kDataExchange)
            ->Consume(broker::rabbit::RoutingKey + uid, std::move(handler));
    }
    return mqttService{}.Consume(broker::mqtt::Topic + uid, std::move(handler));
}

UidsSubscribed DefaultRealtimeUidsDataHandler(const std::vector<std::string>& uids,
                                              const HandlerOf& handlerOf) {
    return RabbitCarriesData() ? SubscribeRabbit(uids, handlerOf) : SubscribeMqtt(uids, handlerOf);
}

std::shared_ptr<DataSource> ConfiguredDataSource() {
    static const auto source = std::make_shared<Configured>();
    return source;
}

}  // namespace rowferry::broker
