#pragma once
// The broker-neutral message-queue service: subscriptions, publications and
// withdrawals of realtime data on MQTT or RabbitMQ.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"

namespace rowferry::broker {

// Called with the topic (MQTT topic, or the AMQP routing key of the delivery)
// and the raw payload.
using Handler = std::function<void(const std::string& topic, const std::string& payload)>;

class MQService {
  public:
    virtual ~MQService() = default;
    virtual Status Consume(const std::string& topic, Handler handler) = 0;
    virtual Status Publish(const std::string& topic, const std::string& payload) = 0;
    // `topic`: the topic (MQTT) or the consumer tag (AMQP).
    virtual Status UnSub(const std::string& topic) = 0;
    virtual Status UnSubUid(const std::string& uid) = 0;
};

// Goes through the MQTT client; an error result when MQTT is not enabled.
class mqttService final : public MQService {
  public:
    Status Consume(const std::string& topic, Handler handler) override;
    Status Publish(const std::string& topic, const std::string& payload) override;
    Status UnSub(const std::string& topic) override;
    Status UnSubUid(const std::string& uid) override;
};

// Goes through the AMQP channel; an error result when RabbitMQ is not enabled.
class rabbitService final : public MQService {
  public:
    rabbitService(std::string queue, std::string exchange)
        : queue(std::move(queue)), exchange(std::move(exchange)) {}

    Status Consume(const std::string& topic, Handler handler) override;
    Status Publish(const std::string& topic, const std::string& payload) override;
    Status UnSub(const std::string& consume) override;
    Status UnSubUid(const std::string& uid) override;

    std::string queue;     // the queue to consume from
    std::string exchange;  // the exchange to bind to and publish on
};

std::unique_ptr<MQService> NewRabbitService(std::string queue, std::string exchange);

// The broker of realtime data: "rabbit" selects RabbitMQ, any other value MQTT.
// Set from `data.action` at start-up, before any handler runs.
inline std::string DataAction = "mqtt";

// The exchange of realtime data on RabbitMQ.
inline constexpr const char* kDataExchange = "data";

// Subscribes the realtime data of the asset `uid` on the broker `DataAction`
// names; returns once the subscription is in place.
Status DefaultRealtimeUidDataHandler(const std::string& uid, Handler handler);

// The outcome of subscribing many uids.
struct UidsSubscribed {
    std::vector<std::string> made;  // the uids whose subscription is in place, in order
    std::string failedUid;          // the first uid that failed; empty when none did
    Status err;                     // the failure of `failedUid`
};

// Subscribes the realtime data of every uid of `uids` as
// DefaultRealtimeUidDataHandler does, `handlerOf(uid)` making each handler. On
// MQTT the subscriptions go out in batches without waiting for each other;
// on RabbitMQ too, ending at the first failure (which closes the channel). On
// MQTT the handlers run on the client's thread: they must be quick and never
// wait.
UidsSubscribed DefaultRealtimeUidsDataHandler(
    const std::vector<std::string>& uids,
    const std::function<Handler(const std::string& uid)>& handlerOf);

// The realtime data of assets as the gateway engine takes them: by uid, with
// the broker's naming (topic or routing key) kept behind it.
class DataSource {
  public:
    // Called with the uid of the asset a message belongs to and its raw payload.
    using DataHandler = std::function<void(const std::string& uid, const std::string& payload)>;

    virtual ~DataSource() = default;
    // Subscribes the realtime data of every uid of `uids` as
    // DefaultRealtimeUidsDataHandler does; every message reaches `handler`,
    // under the same conditions as there.
    virtual UidsSubscribed Subscribe(const std::vector<std::string>& uids, DataHandler handler) = 0;
    // Withdraws the subscription of `uid` as UnSubUid does.
    virtual Status Withdraw(const std::string& uid) = 0;
};

// The broker that `DataAction` names when each operation is called. On
// RabbitMQ a delivery belongs to the asset its routing key names: on a queue
// shared by all uids the broker may hand one uid's delivery to another's
// consumer.
std::shared_ptr<DataSource> ConfiguredDataSource();

}  // namespace rowferry::broker
