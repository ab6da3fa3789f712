#pragma once
// The realtime data of assets as the gateway engine takes them: subscribed and
// withdrawn by uid on MQTT or RabbitMQ, with the broker's naming (topic or
// routing key) kept behind it.

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "broker/rabbit/rabbit.h"

namespace rowferry::broker {

// The outcome of subscribing many uids.
struct UidsSubscribed {
    std::vector<std::string> made;  // the uids whose subscription is in place, in order
    std::string failedUid;          // the first uid that failed; empty when none did
    Status err;                     // the failure of `failedUid`
};

class DataSource {
  public:
    // Called with the uid of the asset a message belongs to and its raw payload.
    using DataHandler = std::function<void(const std::string& uid, const std::string& payload)>;

    virtual ~DataSource() = default;
    // Subscribes the realtime data of every uid of `uids`; every message
    // reaches `handler`, which runs on the broker client's network thread
    // (MQTT) or I/O thread (RabbitMQ): it must be quick and never wait. On
    // MQTT the subscriptions go out in batches without waiting for each
    // other; on RabbitMQ in pipelined batches, ending at the first failure
    // (which closes the channel).
    virtual UidsSubscribed Subscribe(const std::vector<std::string>& uids, DataHandler handler) = 0;
    // Withdraws the subscription of `uid`.
    virtual Status Withdraw(const std::string& uid) = 0;
    // "connected", or why the broker carries no data. A lost connection ends
    // the process, so a broker that was reached stays connected.
    virtual std::string State() const { return "connected"; }
};

// The brokers that can carry the realtime data.
enum class BrokerKind { Mqtt, Rabbit };

// The broker a `data.action` value names: "rabbit" RabbitMQ, any other value MQTT.
BrokerKind BrokerNamed(const std::string& action);

// The exchange of realtime data on RabbitMQ.
inline constexpr const char* kDataExchange = "data";

// The realtime data on the MQTT client (mqtt::Client): the data of an asset is
// the topic `topicPrefix` + uid. An error result while MQTT is not enabled.
std::shared_ptr<DataSource> MqttDataSource(std::string topicPrefix);

// The realtime data on the AMQP channel (rabbit::Channel): the data of an
// asset is published on kDataExchange with the routing key `routingKeyPrefix`
// + uid, which also tags its consumer. Each subscription declares `queue`
// (durable, deleted with its last consumer), or a queue of a name drawn for it
// when `queue` is empty. A delivery belongs to the asset its routing key names:
// on a queue shared by all uids the broker may hand one uid's delivery to
// another's consumer. An error result while RabbitMQ is not enabled.
std::shared_ptr<DataSource> RabbitDataSource(std::string queue, std::string routingKeyPrefix);

// The methods of one pipelined batch of RabbitDataSource's subscriptions, the
// routing key `keys[i].first` handled by `keys[i].second`. With a queue of its
// own per key (`sharedQueue` empty) each key takes five methods: declare its
// queue (durable, deleted with its last consumer), declare kDataExchange
// (topic, durable), bind the queue with the key, prefetch 1 message for the
// consumers started from now on, start the consumer tagged with the key
// (automatic acknowledgement; its handler quick, run on the I/O thread). On a shared queue the
// queue, the exchange and the prefetch go first, once, when `declareShared` is set (the first batch
// of a call), and each key takes its binding and its consumer alone.
struct RabbitSubscription {
    std::vector<rabbit::Op> ops;
    size_t lead = 0;    // the methods before the first key's
    size_t perKey = 0;  // the methods of each key
};
RabbitSubscription RabbitSubscriptionOps(
    const std::string& sharedQueue, bool declareShared,
    std::vector<std::pair<std::string, rabbit::DeliveryHandler>> keys);

// The realtime data on the broker `kind`, named by the settings `mqtt.topic`,
// or `rabbit.queue` and `rabbit.routingKey`, as they are when it is made.
std::shared_ptr<DataSource> ConfiguredDataSource(BrokerKind kind);
// The same on the broker that `data.action` names when it is made.
std::shared_ptr<DataSource> ConfiguredDataSource();

}  // namespace rowferry::broker
