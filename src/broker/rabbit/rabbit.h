#pragma once
// The process-wide AMQP 0-9-1 connection to RabbitMQ with its one channel, and
// the check of the RabbitMQ management interface's address.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "base/result.h"
#include "broker/worker_pool.h"

typedef struct amqp_connection_state_t_* amqp_connection_state_t;
typedef struct amqp_rpc_reply_t_ amqp_rpc_reply_t;
typedef struct amqp_frame_t_ amqp_frame_t;
typedef struct amqp_basic_deliver_t_ amqp_basic_deliver_t;

namespace rowferry::broker::rabbit {

// Connection parameters, passed to the library one by one: no address is
// built, so any password works.
struct Params {
    std::string host;
    int64_t port = 5672;
    std::string username;
    std::string password;
    std::string vhost;  // empty: the broker's default "/"
    // Deliveries held per consumer, received and not yet handled; what does
    // not fit is dropped, counted and reported (broker::DropReport).
    size_t consumerBuffer = 10000;
    // Bytes of the deliveries not yet handled, of all consumers together;
    // what does not fit is dropped the same way.
    size_t deliveryBytes = SIZE_MAX;
    // How long a batch of methods (AmqpChannel::Pipeline) waits for the
    // broker's next answer.
    std::chrono::seconds answerTimeout{30};
    // TLS, the broker's certificate verified against `caFile` (the system's
    // trust store when empty) and `host`.
    bool tls = false;
    std::string caFile;
};

// Called on the connection's I/O thread with the cause when the connection or
// its channel is lost after Open: closed by the broker, refused, or the socket
// failed. Not called for a close of our own (Close, AmqpChannel::Close, the
// destructor).
using LostHandler = std::function<void(const std::string& cause)>;

// Called with the delivery's routing key and its body, untouched.
using DeliveryHandler = std::function<void(const std::string& routingKey, const std::string& body)>;

struct QueueState {
    uint32_t messages = 0;
    uint32_t consumers = 0;
};

// The methods of a pipelined batch (AmqpChannel::Pipeline), each with the
// arguments of the AmqpChannel call of the same name.
struct QueueDeclareOp {
    std::string name;  // empty: the broker draws one, which an empty name later stands for
    bool durable = false;
    bool autoDelete = false;
    bool exclusive = false;
};
struct ExchangeDeclareOp {
    std::string name;
    std::string kind;
    bool durable = false;
    bool autoDelete = false;
    bool internal = false;
};
struct QueueBindOp {
    std::string queue;
    std::string exchange;
    std::string routingKey;
};
struct QosOp {
    uint16_t prefetchCount = 0;
    uint32_t prefetchSize = 0;
    bool global = false;
};
struct ConsumeOp {
    std::string queue;
    std::string consumerTag;
    bool autoAck = false;
    bool exclusive = false;
    bool noLocal = false;
    DeliveryHandler handler;
    // The handler only hands the delivery over without waiting (into a
    // bounded queue, say) and never calls into the connection: it runs on the
    // I/O thread itself (see AmqpChannel::Consume).
    bool quick = false;
};
using Op = std::variant<QueueDeclareOp, ExchangeDeclareOp, QueueBindOp, QosOp, ConsumeOp>;

// The outcome of a pipelined batch.
struct Pipelined {
    Pipelined() = default;
    Pipelined(Error failed) : err(std::move(failed)) {}

    size_t done = 0;  // the methods that succeeded, counted from the first
    Status err;       // the failure of method `done`; none when every method succeeded
};

class AmqpChannel;

// One connection whose socket is owned by one I/O thread; see rabbit.cpp.
class AmqpConnection {
  public:
    // Connects, logs in (heartbeat 10 s, locale en_US) and starts the I/O thread.
    static Result<std::unique_ptr<AmqpConnection>> Open(const Params& params,
                                                        LostHandler onLost = {});
    ~AmqpConnection();
    AmqpConnection(const AmqpConnection&) = delete;
    AmqpConnection& operator=(const AmqpConnection&) = delete;

    // Opens the connection's one channel.
    Result<std::unique_ptr<AmqpChannel>> OpenChannel();
    // Closes the connection (and with it the channel); an error when it is already closed.
    Status Close();
    // True once the connection was closed by either side or lost.
    bool IsClosed() const { return closed_.load(); }

  private:
    friend class AmqpChannel;
    struct Consumer;

    AmqpConnection() = default;
    // Runs `op` on the I/O thread and hands back its result; a closed
    // connection gives an error without running it.
    template <typename R>
    R call(std::function<R()> op);
    void run(std::stop_token stop);
    void finish();
    void lost(const std::string& cause);
    void runRequests();
    void readFrames();
    // Recycles the library's memory of the frames read so far.
    void releaseFrames();
    void wake();
    Status check(const amqp_rpc_reply_t& reply);
    // The connection failed with the library's status `rc`.
    Status broken(int rc);
    // Takes a frame that answers no request: a delivery, a cancellation by
    // the broker, a close (whose error it returns); ignores any other.
    Status handleFrame(const amqp_frame_t& frame);
    // Reads the content (header and body frames) of the delivery `d` and
    // hands it to its consumer.
    Status receive(const amqp_basic_deliver_t& d);
    // Takes the next frame of a delivery's content, which must be of `type`:
    // a close on the way is handled as one, anything else breaks the stream.
    Status contentFrame(amqp_frame_t& frame, uint8_t type);
    Pipelined pipeline(std::vector<Op>& ops);
    // Closes the channel without waiting and reports it lost with `cause`.
    void abandonChannel(const std::string& cause);
    Status channelReady() const;
    void endConsumers();
    void endConsumer(const std::string& tag);
    // Sends a heartbeat when half the heartbeat interval has passed since the
    // last one of ours. The library sends its own only while it waits for
    // the socket, which a long run of deliveries to quick handlers that take
    // their time (a hand-over into a full queue) can put off past the
    // broker's patience.
    Status keepAlive();
    // Hands `body`, of the routing key in key_, to the consumer `c`.
    void deliver(const std::shared_ptr<Consumer>& c, std::string& body);

    amqp_connection_state_t state_ = nullptr;
    int wakeFd_ = -1;
    size_t consumerBuffer_ = 0;
    size_t deliveryBytes_ = SIZE_MAX;
    std::chrono::seconds answerTimeout_{0};
    LostHandler onLost_;
    std::atomic<bool> closed_{false};
    // Written and read on the I/O thread only.
    bool channelOpen_ = false;
    bool closing_ = false;       // a close of our own has begun
    bool lostReported_ = false;  // onLost_ was called
    std::map<std::string, std::shared_ptr<Consumer>, std::less<>> consumers_;
    // The routing key of the delivery being read, and the body of the last
    // one for a quick consumer: reused, so that a delivery allocates nothing
    // beyond what its handler keeps.
    std::string key_;
    std::string body_;
    std::chrono::steady_clock::time_point nextBeat_{};  // see keepAlive
    size_t pooledBytes_ = 0;  // body bytes read since the frame memory was recycled

    std::mutex requestsMu_;  // guards requests_ and the switch of closed_ to true
    std::deque<std::function<void()>> requests_;

    std::unique_ptr<broker::WorkerPool> deliveries_;
    std::jthread io_;
};

// The one channel of a connection. Every operation runs on the connection's
// I/O thread and returns the broker's answer.
class AmqpChannel {
  public:
    explicit AmqpChannel(AmqpConnection& conn) : conn_(conn) {}

    // Declares a queue; returns the name the broker confirms.
    Result<std::string> QueueDeclare(const std::string& name, bool durable, bool autoDelete,
                                     bool exclusive);
    // Message and consumer counts of an existing queue (a missing queue closes the channel).
    Result<QueueState> QueueInspect(const std::string& name);
    Status ExchangeDeclare(const std::string& name, const std::string& kind, bool durable,
                           bool autoDelete, bool internal);
    Status QueueBind(const std::string& queue, const std::string& exchange,
                     const std::string& routingKey);
    Status Qos(uint16_t prefetchCount, uint32_t prefetchSize, bool global);
    // Starts a consumer. Its deliveries reach `handler` off the I/O thread;
    // deliveries of one routing key one at a time and in order, whichever
    // consumer of the channel received them. A `quick` handler (ConsumeOp)
    // runs on the I/O thread instead, in the order the deliveries arrive,
    // without any hand-over. The stream ends when the consumer is cancelled
    // or the channel closes.
    Status Consume(const std::string& queue, const std::string& consumerTag, bool autoAck,
                   bool exclusive, bool noLocal, DeliveryHandler handler, bool quick = false);
    // Cancels a consumer without waiting for the broker's answer.
    Status Cancel(const std::string& consumerTag);
    Status Publish(const std::string& exchange, const std::string& routingKey, bool mandatory,
                   bool immediate, const std::string& contentType, uint8_t deliveryMode,
                   const std::string& body);
    Status Close();

    // Sends the methods in order without waiting for each answer (a bounded
    // number of them unanswered) and collects the answers; deliveries that
    // come in between are handled as usual. Stops at the first failure: the
    // broker closes the channel at a refusal and ignores what follows; a
    // method that cannot be sent (a name longer than 255 bytes) is not, and
    // the ones before it are still answered. When no answer comes for
    // Params::answerTimeout, the channel is given up (closed, the loss handler
    // told) and the first method unanswered fails.
    Pipelined Pipeline(std::vector<Op> ops);

  private:
    AmqpConnection& conn_;
};

// Checks an address of the RabbitMQ HTTP management interface,
// "http://host:port": fails for a host that cannot stand in it.
Status CheckManagementAddress(const std::string& host, int64_t port);

// Package-wide state, written by Init on the starting thread.
inline std::unique_ptr<AmqpConnection> conn;
inline std::unique_ptr<AmqpChannel> Channel;

// Opens `conn` and `Channel` when `rabbit.enable` is set; a failure ends the
// process, and so does a later loss of the connection or the channel.
void Init();
// The connection settings of the "rabbit" section (host, account, TLS, bounds).
Params ParamsFromConfig();
// Checks the management address (host and apiPort) of the broker that
// `data.action` names when `data.mqApiEnable` is set; a failure ends the process.
void CheckManagementSettings();
// Closes `Channel` and `conn` if they are open; failures are logged.
void Close();

}  // namespace rowferry::broker::rabbit
