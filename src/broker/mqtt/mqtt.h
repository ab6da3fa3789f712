#pragma once
// The process-wide MQTT connection (MQTT 3.1.1 over TCP, optionally TLS), with
// a network thread of its own that takes many packets off the socket per read.

#include <atomic>
#include <bitset>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/result.h"
#include "broker/worker_pool.h"

namespace rowferry::broker::mqtt {

class Stream;

// Called with the message's topic and its payload, untouched.
using MessageHandler = std::function<void(const std::string& topic, const std::string& payload)>;

struct Options {
    std::string host;
    int64_t port = 1883;
    std::string username;
    std::string password;
    // A random one when empty.
    std::string clientId;
    // At most this long without a packet to the broker; a broker silent for
    // half as long again after a ping is taken for lost.
    std::chrono::seconds keepAlive{60};
    // TLS with the broker's certificate checked against `caFile` (PEM; the
    // system's certificate store when empty) and its host name against `host`.
    bool tls = false;
    std::string caFile;
    // Messages waiting per delivery worker; what does not fit is dropped.
    size_t deliveryBuffer = 10000;
    // Bytes of the payloads waiting for the delivery workers together.
    size_t deliveryBytes = SIZE_MAX;
};

// True when `topic` matches the subscription filter `filter` ("+" one level,
// "#" the rest).
bool TopicMatches(std::string_view filter, std::string_view topic);

// One connection with one handler per subscribed topic filter. The network
// thread reads the socket and takes every message off it in turn. Messages are
// handled off that thread, on a pool of workers: every message of one topic
// goes to the same worker, so the messages of one topic are handled one at a
// time in arrival order while other topics run side by side. The network
// thread never waits: a message whose worker already holds `deliveryBuffer`
// messages, or that finds the workers holding `deliveryBytes` of payloads, is
// dropped, counted and reported (DropReport, consumer "mqtt"), and so is a
// payload longer than the JSON limit, before any handler runs.
// Handlers subscribed as quick (they never wait and take little time, such as
// a hand-over into a bounded queue) run on the network thread itself when
// every handler of the topic is quick, which spares each message a hand-over
// between threads and any allocation beyond its payload's first.
class Connection {
  public:
    // Connects and waits for the broker's answer, at most kConnectTimeout.
    // `onLost` is called on the network thread with the cause when the
    // connection is lost later.
    static Result<std::unique_ptr<Connection>> Connect(
        const Options& options, std::function<void(const std::string& cause)> onLost);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Subscribes `topic` and waits for the broker's answer. A later subscription
    // of the same topic replaces the handler.
    Status Subscribe(const std::string& topic, int qos, MessageHandler handler);
    // Subscribes every topic of `topics`, `handlers[i]` handling `topics[i]`:
    // up to kSubscribeBatch topics per SUBSCRIBE, all sent before the first
    // answer is awaited. Returns one result per topic, in order, once every
    // answer came or kAnswerTimeout ran out.
    std::vector<Status> SubscribeMany(const std::vector<std::string>& topics, int qos,
                                      std::vector<MessageHandler> handlers, bool quick = false);
    // Unsubscribes `topic` and drops its handler; waits for the broker's answer.
    Status Unsubscribe(const std::string& topic);
    Status Publish(const std::string& topic, const std::string& payload, int qos, bool retained);
    // Disconnects, allowing work in progress `timeout` to finish.
    void Disconnect(std::chrono::milliseconds timeout);

    static constexpr size_t kSubscribeBatch = 1000;
    static constexpr std::chrono::seconds kAnswerTimeout{10};
    static constexpr std::chrono::seconds kConnectTimeout{20};

  private:
    using Handler = std::shared_ptr<const MessageHandler>;
    struct Route {
        Handler handler;
        bool quick = false;
    };
    // The broker's answer to one request (SUBSCRIBE: the granted QoS per topic).
    struct Answer {
        bool came = false;
        std::vector<int> codes;
    };

    Connection() = default;
    // Sets `out` to the handlers of `topic`; `quick` tells whether every one of them is.
    void handlers(const std::string& topic, std::vector<Handler>& out, bool& quick);
    static void run(const std::vector<Handler>& handlers, const std::string& topic,
                    const std::string& payload);

    // Sends the CONNECT and reads the CONNACK, by `deadline`; the failure's cause.
    std::optional<std::string> handshake(const Options& options,
                                         std::chrono::steady_clock::time_point deadline);
    // Writes one or more whole packets, at most kAnswerTimeout. A failed write
    // breaks the connection: the network thread reports the loss.
    Status send(std::string_view packets);
    uint16_t nextId();
    // The broker's answer to the request `id`, or nullopt at `deadline` or
    // once the connection is lost.
    std::optional<Answer> awaitAnswer(uint16_t id, std::chrono::steady_clock::time_point deadline);
    void answered(uint16_t id, std::vector<int> codes);
    Status noAnswer();

    // The network thread: reads, takes every whole packet off the buffer, and
    // keeps the connection alive.
    void loop();
    // Reads once into the buffer; the cause when the connection is gone.
    std::optional<std::string> fill();
    // Handles every whole packet in the buffer; the cause of a protocol error.
    std::optional<std::string> takePackets();
    std::optional<std::string> onPacket(uint8_t header, std::string_view body);
    // Hands the PUBLISH in topic_/payload_ to its handlers.
    void deliver();
    void lost(const std::string& cause);

    std::function<void(const std::string& cause)> onLost_;
    std::unique_ptr<Stream> stream_;
    std::chrono::milliseconds keepAlive_{0};

    std::mutex stateMu_;  // guards the fields up to abandoned_
    std::condition_variable stateChanged_;
    bool connected_ = false, stopping_ = false;
    // Why the connection broke, when a write found it so first.
    std::string broken_;
    std::unordered_map<uint16_t, Answer> answers_;
    // Requests whose waiter gave up: their late answers are dropped.
    std::unordered_set<uint16_t> abandoned_;
    std::atomic<uint16_t> lastId_{0};

    std::mutex writeMu_;  // keeps the packets of concurrent writers whole
    std::atomic<std::chrono::steady_clock::rep> lastSent_{0};

    std::mutex routesMu_;  // guards exact_ and patterns_
    // Filters without wildcards are found by the topic itself; only those with
    // "+" or "#" are matched one by one.
    std::unordered_map<std::string, Route> exact_;
    std::map<std::string, Route> patterns_;
    std::unique_ptr<broker::WorkerPool> pool_;
    std::unique_ptr<broker::DropReport> drops_;

    // Used by the network thread alone. The bytes read and not yet handled
    // are in_[begin_, end_); a packet longer than what is there needs
    // `wanted_` bytes from begin_. `skip_` bytes of an oversized message are
    // still to be passed over.
    std::vector<char> in_;
    size_t begin_ = 0, end_ = 0, wanted_ = 0, skip_ = 0;
    // Acknowledgements of the packets taken by one read, sent together.
    std::string acks_;
    // QoS 2 messages delivered and not yet released, by packet id.
    std::bitset<65536> received_;
    std::chrono::steady_clock::time_point lastReceived_, pingSent_;
    bool pinging_ = false;
    // Used by the network thread alone: reused for every message.
    std::string topic_, payload_;
    std::vector<Handler> scratch_;
    std::jthread thread_;
};

// The one client; absent until Init made it (only when `mqtt.enable` is set).
inline std::unique_ptr<Connection> Client;

// The connection settings of the "mqtt" section (host, account, TLS, bounds).
Options OptionsFromConfig();
// Connects `Client` when `mqtt.enable` is set. A failed connection, and a later
// loss of it, end the process with a fatal log line.
void Init();
// Disconnects `Client` if it exists, allowing 250 ms for work in progress.
void Close();

}  // namespace rowferry::broker::mqtt
