/*
 * Subscribes the realtime data of assets on one of two brokers and hands each message on under the
 * uid it belongs to. A source turns uids into topics or routing keys with its prefix, wraps the
 * caller's handler per uid through ByUid, and sends the subscriptions in bulk over its broker's
 * process-wide client. That client is looked up at each call, so a source can be made before the
 * broker is connected. On RabbitMQ, RabbitSubscriptionOps lays out the methods of a batch, and its
 * lead and perKey let Subscribe work out how many uids a failed batch got through.
 */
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

// The outcome of subscribing `uids` on a broker that is not enabled.
UidsSubscribed NotEnabled(const std::vector<std::string>& uids, const char* why) {
    // An empty list succeeds even on a disabled broker; otherwise the first uid stands for the
    // whole list, and made stays empty.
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
    // One copy of the caller's handler is shared by the closures of all uids, so that a long list
    // does not copy what it captures again and again; it lives as long as the last closure.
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
        // The results come back in the order of the topics, so results[i] belongs to uids[i], and
        // an absent error means granted. The last argument marks the handlers quick, which lets
        // the client run them on its network thread.
        auto results = mqtt::Client->SubscribeMany(topics, 0, std::move(handlers), true);
        // Every uid granted stays subscribed, also those after a failed one, so
        // that each is withdrawn with the others.
        UidsSubscribed out;
        for (size_t i = 0; i < uids.size(); ++i) {
            if (!results[i]) {
                out.made.push_back(uids[i]);
            } else if (out.failedUid.empty()) {
                // Only the first failure is reported; later ones merely leave their uid out of
                // made.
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
                  [prefix = routingKeyPrefix_](const std::string& uid,
                                               const std::string& key) -> const std::string& {
                      // With the prefix "p.", a delivery keyed "p.17" that reaches the consumer of
                      // uid 12 is handed on as 17. A key without the prefix falls back to the
                      // consumer's own uid.
                      if (!key.starts_with(prefix)) return uid;
                      // Reused, so that a delivery allocates nothing for its uid.
                      thread_local std::string fromKey;
                      // The next delivery on this thread overwrites the text, so a handler that
                      // needs the uid later must copy it.
                      fromKey.assign(key, prefix.size());
                      return fromKey;
                  });
        UidsSubscribed out;
        for (size_t first = 0; first < uids.size(); first += kRabbitBatch) {
            const size_t n = std::min(kRabbitBatch, uids.size() - first);
            std::vector<std::pair<std::string, rabbit::DeliveryHandler>> keys;
            keys.reserve(n);
            for (size_t i = first; i < first + n; ++i) {
                keys.emplace_back(routingKeyPrefix_ + uids[i], handlerOf(uids[i]));
            }
            // Only the first batch declares the shared queue; later ones can build on it because a
            // failed batch ends the loop.
            auto batch = RabbitSubscriptionOps(queue_, first == 0, std::move(keys));
            auto done = rabbit::Channel->Pipeline(std::move(batch.ops));
            // Counts the uids whose methods all went through. With lead 3 and perKey 2, 8 methods
            // done give (8 - 3) / 2 = 2 uids in place, and the third, bound but without a
            // consumer, is the failed one. The test against lead keeps the unsigned subtraction
            // from wrapping when a declaration failed.
            const size_t made =
                done.done < batch.lead ? 0 : (done.done - batch.lead) / batch.perKey;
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
        // The consumer tag is the routing key, so it can be rebuilt from the uid alone.
        return rabbit::Channel->Cancel(routingKeyPrefix_ + uid);
    }

    std::string State() const override { return rabbit::Channel ? "connected" : kRabbitDisabled; }

  private:
    const std::string queue_;
    const std::string routingKeyPrefix_;
};

}  // namespace

RabbitSubscription RabbitSubscriptionOps(
    const std::string& sharedQueue, bool declareShared,
    std::vector<std::pair<std::string, rabbit::DeliveryHandler>> keys) {
    const bool shared = !sharedQueue.empty();
    RabbitSubscription out;
    out.lead = shared && declareShared ? 3 : 0;
    out.perKey = shared ? 2 : 5;
    // These counts must match the pushes below, because Subscribe divides by them: 250 keys on a
    // shared queue make 3 + 250 * 2 = 503 methods in the first batch, and 250 * 5 = 1250 with a
    // queue per key.
    out.ops.reserve(out.lead + keys.size() * out.perKey);
    auto declare = [&](const std::string& queue) {
        out.ops.push_back(rabbit::QueueDeclareOp{queue, true, true, false});
        out.ops.push_back(rabbit::ExchangeDeclareOp{kDataExchange, "topic", true, false, false});
    };
    auto prefetch = [&] { out.ops.push_back(rabbit::QosOp{1, 0, false}); };
    if (out.lead > 0) {
        declare(sharedQueue);
        prefetch();
    }
    for (auto& [key, handler] : keys) {
        const std::string queue = shared ? sharedQueue : "queue" + base::text::GetRandomString(10);
        if (!shared) declare(queue);
        out.ops.push_back(rabbit::QueueBindOp{queue, kDataExchange, key});
        if (!shared) prefetch();
        out.ops.push_back(
            rabbit::ConsumeOp{queue, key, true, false, false, std::move(handler), true});
    }
    return out;
}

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
