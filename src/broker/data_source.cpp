#include "broker/data_source.h"

#include <algorithm>

#include "base/config/config.h"
#include "base/config/instance.h"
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

// Called by the broker with the topic (MQTT) or the routing key (AMQP) of a
// message and its payload.
using Handler = std::function<void(const std::string& topic, const std::string& payload)>;
// The handler of the subscription of one uid.
using HandlerOf = std::function<Handler(const std::string& uid)>;

// The methods of one subscription, appended to `ops`: declare the queue
// (durable, deleted with its last consumer), declare the exchange (topic,
// durable), bind the queue with the routing key `topic`, prefetch 1 message
// for the consumers started from now on, and start the consumer tagged
// `topic` with automatic acknowledgement.
constexpr size_t kOpsPerSubscription = 5;
void AppendSubscription(std::vector<rabbit::Op>& ops, const std::string& queue,
                        const std::string& topic, Handler handler) {
    ops.push_back(rabbit::QueueDeclareOp{queue, true, true, false});
    ops.push_back(rabbit::ExchangeDeclareOp{kDataExchange, "topic", true, false, false});
    ops.push_back(rabbit::QueueBindOp{queue, kDataExchange, topic});
    ops.push_back(rabbit::QosOp{1, 0, false});
    ops.push_back(rabbit::ConsumeOp{queue, topic, true, false, false, std::move(handler)});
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
    explicit MqttData(std::string topicPrefix) : topicPrefix_(std::move(topicPrefix)) {}

    UidsSubscribed Subscribe(const std::vector<std::string>& uids, DataHandler handler) override {
        if (!mqtt::Client) return NotEnabled(uids, kMqttDisabled);
        // Each topic names exactly one uid.
        auto handlerOf = ByUid(
            std::move(handler),
            [](const std::string& uid, const std::string&) -> const std::string& { return uid; });
        std::vector<std::string> topics;
        std::vector<mqtt::MessageHandler> handlers;
        topics.reserve(uids.size());
        handlers.reserve(uids.size());
        for (const auto& uid : uids) {
            topics.push_back(topicPrefix_ + uid);
            handlers.push_back(handlerOf(uid));
        }
        auto results = mqtt::Client->SubscribeMany(topics, 0, std::move(handlers), true);
        // Every uid granted stays subscribed, also those after a failed one, so
        // that each is withdrawn with the others.
        UidsSubscribed out;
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

    Status Withdraw(const std::string& uid) override {
        if (!mqtt::Client) return Fail(kMqttDisabled);
        return mqtt::Client->Unsubscribe(topicPrefix_ + uid);
    }

    std::string State() const override { return mqtt::Client ? "connected" : kMqttDisabled; }

  private:
    const std::string topicPrefix_;
};

class RabbitData final : public DataSource {
  public:
    RabbitData(std::string queue, std::string routingKeyPrefix)
        : queue_(std::move(queue)), routingKeyPrefix_(std::move(routingKeyPrefix)) {}

    UidsSubscribed Subscribe(const std::vector<std::string>& uids, DataHandler handler) override {
        if (!rabbit::Channel) return NotEnabled(uids, kRabbitDisabled);
        auto handlerOf =
            ByUid(std::move(handler),
                  [prefix = routingKeyPrefix_](const std::string& uid, const std::string& key) {
                      return key.starts_with(prefix) ? key.substr(prefix.size()) : uid;
                  });
        UidsSubscribed out;
        for (size_t first = 0; first < uids.size(); first += kRabbitBatch) {
            const size_t n = std::min(kRabbitBatch, uids.size() - first);
            std::vector<rabbit::Op> ops;
            ops.reserve(n * kOpsPerSubscription);
            for (size_t i = first; i < first + n; ++i) {
                AppendSubscription(ops, queue(), routingKeyPrefix_ + uids[i], handlerOf(uids[i]));
            }
            auto done = rabbit::Channel->Pipeline(std::move(ops));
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

    Status Withdraw(const std::string& uid) override {
        if (!rabbit::Channel) return Fail(kRabbitDisabled);
        return rabbit::Channel->Cancel(routingKeyPrefix_ + uid);
    }

    std::string State() const override { return rabbit::Channel ? "connected" : kRabbitDisabled; }

  private:
    // The queue of a new subscription.
    std::string queue() const {
        return queue_.empty() ? "queue" + base::text::GetRandomString(10) : queue_;
    }

    const std::string queue_;
    const std::string routingKeyPrefix_;
};

}  // namespace

BrokerKind BrokerNamed(const std::string& action) {
    return action == "rabbit" ? BrokerKind::Rabbit : BrokerKind::Mqtt;
}

std::shared_ptr<DataSource> MqttDataSource(std::string topicPrefix) {
    return std::make_shared<MqttData>(std::move(topicPrefix));
}

std::shared_ptr<DataSource> RabbitDataSource(std::string queue, std::string routingKeyPrefix) {
    return std::make_shared<RabbitData>(std::move(queue), std::move(routingKeyPrefix));
}

std::shared_ptr<DataSource> ConfiguredDataSource(BrokerKind kind) {
    if (kind == BrokerKind::Rabbit) {
        // Instances that share the records never compete for one queue.
        return RabbitDataSource(base::config::ShareQueue(base::config::GetString("rabbit.queue"),
                                                         base::config::CurrentShare()),
                                base::config::GetString("rabbit.routingKey"));
    }
    return MqttDataSource(base::config::GetString("mqtt.topic"));
}

std::shared_ptr<DataSource> ConfiguredDataSource() {
    return ConfiguredDataSource(BrokerNamed(base::config::GetString("data.action")));
}

}  // namespace rowferry::broker
