/*
 * One AMQP connection, one channel, one I/O thread.
 *
 * The client library's connection state is not thread-safe, so exactly one
 * thread, the I/O thread, ever touches it after login. Any other thread that
 * wants something of the broker (declare, bind, qos, consume, cancel, publish,
 * close) queues a request and wakes the I/O thread through an eventfd; the I/O
 * thread runs the request, with the broker's answer when the method has one,
 * and hands the outcome back through a promise. Between requests the thread
 * waits in poll() on the socket and the eventfd (at most a second, so that the
 * library can send its heartbeats), and reads every frame the broker sent:
 * deliveries, server-side cancellations and close requests. Frames that arrive
 * while a request waits for its answer are kept by the library and read next.
 *
 * Methods that wait for an answer go in batches (Pipeline), one request each,
 * so that many subscriptions do not cost a round trip per method: the thread
 * sends the methods without waiting, at most kUnanswered of them unanswered,
 * and takes the answers as they come, handling deliveries in between. The
 * broker answers a channel's methods in the order they were sent, except
 * basic.consume: RabbitMQ's queue sends that answer through the channel, after
 * the answers of the methods already waiting there. So a consume's answer is
 * matched by its tag, every other answer by its order, and an answer to a
 * later method shows that the consumes before it succeeded. A refusal (a
 * channel close, after which the broker ignores the rest) names the kind of
 * method refused and belongs to the first method of that kind not known to
 * have succeeded. A batch that waits too long for the broker's next answer
 * gives the channel up: answers arriving later could no longer be told apart.
 * The limit is on the wait for each answer, not on the whole batch: a broker
 * that is busy (with the queues of a closed connection, say) but answering
 * takes its time without the subscriptions being abandoned.
 *
 * The socket is read in bulk: after poll() says it is readable, one read
 * takes up to a frame_max of bytes into the library's buffer, and every frame
 * in it is taken before the thread polls again (at most kFramesPerPass per
 * pass, so that queued requests are not held up). A delivery's content (its
 * header and body frames) is read right after its method into a buffer made
 * once the announced size is known to be within the JSON limit; a longer one
 * is read past, dropped and reported.
 *
 * A quick consumer's handler (one that only hands the delivery over, never
 * waits and never calls into the connection) runs on the I/O thread itself,
 * in arrival order, with the routing key and body buffers reused: no thread
 * hand-over and no allocation beyond what the handler keeps. Any other
 * delivery is queued on a small worker pool, on the worker that its routing
 * key chooses, so the deliveries of one routing key (one asset) reach their
 * handlers one at a time and in order, even when a shared queue hands them to
 * different consumers, while other routing keys run side by side. Each such
 * consumer holds at most `consumerBuffer` deliveries not yet handled, and all
 * of them together at most `deliveryBytes`; the I/O thread never waits for
 * room, it drops what does not fit and reports it. Those handlers may call
 * back into the channel: they wait for the I/O thread like any other caller,
 * and the I/O thread never waits for them.
 *
 * When the broker closes the channel or the connection, or the socket fails,
 * every consumer's stream ends, later requests fail at once, and the loss
 * handler is told, unless the close was our own.
 */
#include "broker/rabbit/rabbit.h"

#include <amqp.h>
#include <amqp_ssl_socket.h>
#include <amqp_tcp_socket.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <initializer_list>
#include <iterator>
#include <limits>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/config/config.h"
#include "base/config/instance.h"
#include "base/logger/logger.h"
#include "base/metrics/report.h"

namespace rowferry::broker::rabbit {
namespace {

constexpr amqp_channel_t kChannel = 1;
constexpr int kHeartbeatSeconds = 10;
constexpr size_t kDeliveryWorkers = 8;
constexpr int kPollMillis = 1000;
// Frames read in one pass before the queued requests get their turn.
constexpr size_t kFramesPerPass = 256;
// Room for bodies kept between deliveries to quick consumers, at most.
constexpr size_t kKeptBodyBytes = 1 << 20;
// Body bytes that the library's frame memory holds before it is recycled in
// the middle of a pass: each body frame takes a page of its own there.
constexpr size_t kPooledBytes = 1 << 20;
// Methods of a batch sent and not yet answered, at most: enough to keep the
// broker busy, few enough that the answers in flight stay small.
constexpr size_t kUnanswered = 512;

const char* const kClosedText = "Exception (504) Reason: \"channel/connection is not open\"";

amqp_bytes_t Bytes(const std::string& s) {
    return amqp_bytes_t{s.size(), const_cast<char*>(s.data())};
}

std::string Text(amqp_bytes_t b) {
    return std::string(static_cast<const char*>(b.bytes), b.len);
}

std::string ServerError(uint16_t code, amqp_bytes_t text) {
    return fmt::format("Exception ({}) Reason: \"{}\"", code, Text(text));
}

// Each kind of batch method and its answer, in the order of Op's alternatives.
struct Method {
    amqp_method_number_t request, answer;
};
constexpr Method kMethods[] = {{AMQP_QUEUE_DECLARE_METHOD, AMQP_QUEUE_DECLARE_OK_METHOD},
                               {AMQP_EXCHANGE_DECLARE_METHOD, AMQP_EXCHANGE_DECLARE_OK_METHOD},
                               {AMQP_QUEUE_BIND_METHOD, AMQP_QUEUE_BIND_OK_METHOD},
                               {AMQP_BASIC_QOS_METHOD, AMQP_BASIC_QOS_OK_METHOD},
                               {AMQP_BASIC_CONSUME_METHOD, AMQP_BASIC_CONSUME_OK_METHOD}};
static_assert(std::size(kMethods) == std::variant_size_v<Op>);

// The method that a close of the channel or the connection names as its
// cause; 0 for any other frame.
amqp_method_number_t Refused(const amqp_frame_t& frame) {
    auto id = [](uint16_t classId, uint16_t methodId) {
        return (static_cast<amqp_method_number_t>(classId) << 16) | methodId;
    };
    if (frame.frame_type != AMQP_FRAME_METHOD) return 0;
    const void* decoded = frame.payload.method.decoded;
    switch (frame.payload.method.id) {
        case AMQP_CHANNEL_CLOSE_METHOD: {
            auto* m = static_cast<const amqp_channel_close_t*>(decoded);
            return id(m->class_id, m->method_id);
        }
        case AMQP_CONNECTION_CLOSE_METHOD: {
            auto* m = static_cast<const amqp_connection_close_t*>(decoded);
            return id(m->class_id, m->method_id);
        }
        default:
            return 0;
    }
}

// Why `op` cannot be sent, if it cannot: a name longer than the protocol's
// short strings.
Status Unsendable(const Op& op) {
    auto tooLong = [](std::initializer_list<std::pair<const char*, const std::string*>> names) {
        for (const auto& [what, name] : names) {
            if (name->size() > 255) return Fail(fmt::format("{} longer than 255 bytes", what));
        }
        return Status();
    };
    return std::visit(
        [&](const auto& o) {
            using T = std::decay_t<decltype(o)>;
            if constexpr (std::is_same_v<T, QueueDeclareOp>) {
                return tooLong({{"queue name", &o.name}});
            } else if constexpr (std::is_same_v<T, ExchangeDeclareOp>) {
                return tooLong({{"exchange name", &o.name}, {"exchange type", &o.kind}});
            } else if constexpr (std::is_same_v<T, QueueBindOp>) {
                return tooLong({{"queue name", &o.queue},
                                {"exchange name", &o.exchange},
                                {"routing key", &o.routingKey}});
            } else if constexpr (std::is_same_v<T, QosOp>) {
                return Status();
            } else {
                return tooLong({{"queue name", &o.queue}, {"consumer tag", &o.consumerTag}});
            }
        },
        op);
}

// Sends one method of a batch without waiting for its answer.
int SendOp(amqp_connection_state_t state, const Op& op) {
    return std::visit(
        [state](const auto& o) {
            using T = std::decay_t<decltype(o)>;
            if constexpr (std::is_same_v<T, QueueDeclareOp>) {
                amqp_queue_declare_t m{};
                m.queue = Bytes(o.name);
                m.durable = o.durable;
                m.exclusive = o.exclusive;
                m.auto_delete = o.autoDelete;
                m.arguments = amqp_empty_table;
                return amqp_send_method(state, kChannel, AMQP_QUEUE_DECLARE_METHOD, &m);
            } else if constexpr (std::is_same_v<T, ExchangeDeclareOp>) {
                amqp_exchange_declare_t m{};
                m.exchange = Bytes(o.name);
                m.type = Bytes(o.kind);
                m.durable = o.durable;
                m.auto_delete = o.autoDelete;
                m.internal = o.internal;
                m.arguments = amqp_empty_table;
                return amqp_send_method(state, kChannel, AMQP_EXCHANGE_DECLARE_METHOD, &m);
            } else if constexpr (std::is_same_v<T, QueueBindOp>) {
                amqp_queue_bind_t m{};
                m.queue = Bytes(o.queue);
                m.exchange = Bytes(o.exchange);
                m.routing_key = Bytes(o.routingKey);
                m.arguments = amqp_empty_table;
                return amqp_send_method(state, kChannel, AMQP_QUEUE_BIND_METHOD, &m);
            } else if constexpr (std::is_same_v<T, QosOp>) {
                amqp_basic_qos_t m{};
                m.prefetch_size = o.prefetchSize;
                m.prefetch_count = o.prefetchCount;
                m.global = o.global;
                return amqp_send_method(state, kChannel, AMQP_BASIC_QOS_METHOD, &m);
            } else {
                amqp_basic_consume_t m{};
                m.queue = Bytes(o.queue);
                m.consumer_tag = Bytes(o.consumerTag);
                m.no_local = o.noLocal;
                m.no_ack = o.autoAck;
                m.exclusive = o.exclusive;
                m.arguments = amqp_empty_table;
                return amqp_send_method(state, kChannel, AMQP_BASIC_CONSUME_METHOD, &m);
            }
        },
        op);
}

}  // namespace

struct AmqpConnection::Consumer {
    Consumer(DeliveryHandler h, bool isQuick, const std::string& tag, size_t capacity,
             size_t maxBytes)
        : handler(std::move(h)), quick(isQuick), drops(tag, capacity, maxBytes) {}

    const DeliveryHandler handler;
    const bool quick;  // the handler runs on the I/O thread
    broker::DropReport drops;
    std::atomic<size_t> pending{0};  // deliveries queued, not yet handled
    // Once set, deliveries not yet handed over are dropped.
    std::atomic<bool> ended{false};

    void End() { ended = true; }
    // Runs the handler; what it throws is logged.
    void Handle(const std::string& key, const std::string& body) const {
        try {
            handler(key, body);
        } catch (const std::exception& e) {
            base::logger::Error(e.what());
        }
    }
};

Result<std::unique_ptr<AmqpConnection>> AmqpConnection::Open(const Params& params,
                                                             LostHandler onLost) {
    std::unique_ptr<AmqpConnection> c(new AmqpConnection());
    c->consumerBuffer_ = std::max<size_t>(1, params.consumerBuffer);
    c->deliveryBytes_ = std::max<size_t>(1, params.deliveryBytes);
    c->answerTimeout_ = params.answerTimeout;
    c->onLost_ = std::move(onLost);
    c->state_ = amqp_new_connection();
    amqp_socket_t* socket =
        params.tls ? amqp_ssl_socket_new(c->state_) : amqp_tcp_socket_new(c->state_);
    if (socket == nullptr) return Error{"could not create the socket"};
    if (params.tls) {
        amqp_ssl_socket_set_verify_peer(socket, 1);
        amqp_ssl_socket_set_verify_hostname(socket, 1);
        if (!params.caFile.empty()) {
            const int rc = amqp_ssl_socket_set_cacert(socket, params.caFile.c_str());
            if (rc != AMQP_STATUS_OK) {
                return Error{
                    fmt::format("rabbit.caFile {}: {}", params.caFile, amqp_error_string2(rc))};
            }
        }
    }
    timeval connectTimeout{30, 0};
    int rc = amqp_socket_open_noblock(socket, params.host.c_str(), static_cast<int>(params.port),
                                      &connectTimeout);
    if (rc != AMQP_STATUS_OK) return Error{amqp_error_string2(rc)};

    const std::string vhost = params.vhost.empty() ? "/" : params.vhost;
    amqp_rpc_reply_t reply =
        amqp_login(c->state_, vhost.c_str(), AMQP_DEFAULT_MAX_CHANNELS, AMQP_DEFAULT_FRAME_SIZE,
                   kHeartbeatSeconds, AMQP_SASL_METHOD_PLAIN, params.username.c_str(),
                   params.password.c_str());
    if (auto err = c->check(reply)) return *err;

    c->wakeFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (c->wakeFd_ < 0) return Error{"could not create the wake-up descriptor"};
    // Bounded per consumer (consumerBuffer_, see deliver), not per worker, and
    // in bytes for all of them.
    c->deliveries_ = std::make_unique<broker::WorkerPool>("rabbit delivery", kDeliveryWorkers,
                                                          SIZE_MAX, c->deliveryBytes_);
    c->io_ = std::jthread([self = c.get()](std::stop_token stop) {
        if (!base::metrics::Guarded("rabbit io", [&] { self->run(stop); })) {
            self->lost("the I/O thread failed");
        }
        base::metrics::Guarded("rabbit io", [&] { self->finish(); });
    });
    return c;
}

AmqpConnection::~AmqpConnection() {
    if (io_.joinable()) {
        io_.request_stop();
        wake();
        io_.join();
    }
    deliveries_.reset();  // waits for running handlers
    if (state_ != nullptr) amqp_destroy_connection(state_);
    if (wakeFd_ >= 0) ::close(wakeFd_);
}

template <typename R>
R AmqpConnection::call(std::function<R()> op) {
    std::promise<R> done;
    auto result = done.get_future();
    {
        std::lock_guard lock(requestsMu_);
        if (closed_) return R(Error{kClosedText});
        requests_.push_back([&] {
            if (closed_) {
                done.set_value(R(Error{kClosedText}));
                return;
            }
            try {
                done.set_value(op());
            } catch (const std::exception& e) {
                done.set_value(R(Error{e.what()}));
            }
        });
    }
    wake();
    return result.get();
}

void AmqpConnection::wake() {
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wakeFd_, &one, sizeof one);
}

void AmqpConnection::run(std::stop_token stop) {
    const int sock = amqp_get_sockfd(state_);
    while (!stop.stop_requested() && !closed_) {
        runRequests();
        if (closed_) break;
        if (!amqp_frames_enqueued(state_) && !amqp_data_in_buffer(state_)) {
            pollfd fds[2] = {{sock, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
            ::poll(fds, 2, kPollMillis);
            if (fds[1].revents & POLLIN) {
                uint64_t n;
                [[maybe_unused]] auto r = ::read(wakeFd_, &n, sizeof n);
            }
        }
        readFrames();
    }
    if (!stop.stop_requested()) lost("connection closed");
}

void AmqpConnection::finish() {
    {
        std::lock_guard lock(requestsMu_);
        closed_ = true;
    }
    runRequests();  // each one now answers that the connection is closed
    endConsumers();
}

void AmqpConnection::lost(const std::string& cause) {
    if (closing_ || lostReported_) return;
    lostReported_ = true;
    if (onLost_) onLost_(cause);
}

void AmqpConnection::runRequests() {
    std::deque<std::function<void()>> batch;
    {
        std::lock_guard lock(requestsMu_);
        batch.swap(requests_);
    }
    for (auto& r : batch) r();
}

void AmqpConnection::readFrames() {
    // The first frame may need a read of the socket (the library reads up to
    // a frame_max of bytes at once); the others are taken only while the
    // library holds their bytes, so a pass makes no system call beyond that
    // read, and the loop polls again only once the buffer is empty.
    for (size_t n = 0; n < kFramesPerPass && !closed_; ++n) {
        if (n > 0 && !amqp_frames_enqueued(state_) && !amqp_data_in_buffer(state_)) break;
        amqp_frame_t frame;
        timeval now{0, 0};
        int rc = amqp_simple_wait_frame_noblock(state_, &frame, &now);
        if (rc == AMQP_STATUS_TIMEOUT) break;
        if (rc != AMQP_STATUS_OK) {
            broken(rc);
            break;
        }
        handleFrame(frame);
        // No decoded frame is held between frames: the library's frame
        // memory is recycled (kept for reuse, not freed) once a pass ends, or
        // sooner once long bodies filled it.
        if (pooledBytes_ >= kPooledBytes) releaseFrames();
    }
    releaseFrames();
}

void AmqpConnection::releaseFrames() {
    amqp_maybe_release_buffers(state_);
    pooledBytes_ = 0;
}

Status AmqpConnection::handleFrame(const amqp_frame_t& frame) {
    if (frame.frame_type != AMQP_FRAME_METHOD) return std::nullopt;
    switch (frame.payload.method.id) {
        case AMQP_BASIC_DELIVER_METHOD:
            return receive(*static_cast<amqp_basic_deliver_t*>(frame.payload.method.decoded));
        case AMQP_BASIC_CANCEL_METHOD: {
            auto* c = static_cast<amqp_basic_cancel_t*>(frame.payload.method.decoded);
            endConsumer(Text(c->consumer_tag));
            return std::nullopt;
        }
        case AMQP_CHANNEL_CLOSE_METHOD:
        case AMQP_CONNECTION_CLOSE_METHOD: {
            amqp_rpc_reply_t reply{};
            reply.reply_type = AMQP_RESPONSE_SERVER_EXCEPTION;
            reply.reply = frame.payload.method;
            return check(reply);
        }
        default:
            return std::nullopt;
    }
}

Status AmqpConnection::receive(const amqp_basic_deliver_t& d) {
    key_.assign(static_cast<const char*>(d.routing_key.bytes), d.routing_key.len);
    // None when cancelled while the delivery was on its way: its content is
    // read and dropped.
    auto it = consumers_.find(
        std::string_view(static_cast<const char*>(d.consumer_tag.bytes), d.consumer_tag.len));
    const std::shared_ptr<Consumer> c = it == consumers_.end() ? nullptr : it->second;
    amqp_frame_t frame;
    if (auto err = contentFrame(frame, AMQP_FRAME_HEADER)) return err;
    const uint64_t size = frame.payload.properties.body_size;
    // The size the broker announces is checked before any room is made for it.
    const bool keep = c && !c->drops.Oversized(static_cast<size_t>(
                               std::min<uint64_t>(size, std::numeric_limits<size_t>::max())));
    std::string own;
    std::string& body = keep && c->quick ? body_ : own;
    if (keep) body.resize(static_cast<size_t>(size));
    for (uint64_t read = 0; read < size;) {
        if (auto err = contentFrame(frame, AMQP_FRAME_BODY)) return err;
        const amqp_bytes_t& part = frame.payload.body_fragment;
        if (part.len > size - read) return broken(AMQP_STATUS_BAD_AMQP_DATA);
        if (keep && part.len > 0) std::memcpy(body.data() + read, part.bytes, part.len);
        read += part.len;
        pooledBytes_ += part.len;
    }
    if (keep) deliver(c, body);
    // An unusually long body does not keep its room.
    if (body_.capacity() > kKeptBodyBytes) std::string().swap(body_);
    return keepAlive();
}

Status AmqpConnection::keepAlive() {
    const int interval = amqp_get_heartbeat(state_);  // as agreed at login; 0: none
    const auto now = std::chrono::steady_clock::now();
    if (interval <= 0 || now < nextBeat_) return std::nullopt;
    nextBeat_ = now + std::chrono::seconds(interval) / 2;
    amqp_frame_t beat{};
    beat.frame_type = AMQP_FRAME_HEARTBEAT;
    beat.channel = 0;
    if (int rc = amqp_send_frame(state_, &beat); rc != AMQP_STATUS_OK) return broken(rc);
    return std::nullopt;
}

Status AmqpConnection::contentFrame(amqp_frame_t& frame, uint8_t type) {
    timeval wait{static_cast<time_t>(answerTimeout_.count()), 0};
    const int rc = amqp_simple_wait_frame_noblock(state_, &frame, &wait);
    if (rc != AMQP_STATUS_OK) return broken(rc);
    if (frame.channel == kChannel && frame.frame_type == type) return std::nullopt;
    if (frame.frame_type == AMQP_FRAME_METHOD &&
        (frame.payload.method.id == AMQP_CHANNEL_CLOSE_METHOD ||
         frame.payload.method.id == AMQP_CONNECTION_CLOSE_METHOD)) {
        return handleFrame(frame);
    }
    return broken(AMQP_STATUS_UNEXPECTED_STATE);
}

Status AmqpConnection::check(const amqp_rpc_reply_t& reply) {
    switch (reply.reply_type) {
        case AMQP_RESPONSE_NORMAL:
            return std::nullopt;
        case AMQP_RESPONSE_NONE:
            return Fail("missing RPC reply type");
        case AMQP_RESPONSE_LIBRARY_EXCEPTION:
            closed_ = true;
            lost(amqp_error_string2(reply.library_error));
            return Fail(amqp_error_string2(reply.library_error));
        case AMQP_RESPONSE_SERVER_EXCEPTION:
            break;
    }
    if (reply.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
        auto* m = static_cast<amqp_channel_close_t*>(reply.reply.decoded);
        std::string text = ServerError(m->reply_code, m->reply_text);
        amqp_channel_close_ok_t ok{};
        amqp_send_method(state_, kChannel, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
        channelOpen_ = false;
        endConsumers();
        lost(text);
        return Fail(text);
    }
    if (reply.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
        auto* m = static_cast<amqp_connection_close_t*>(reply.reply.decoded);
        std::string text = ServerError(m->reply_code, m->reply_text);
        amqp_connection_close_ok_t ok{};
        amqp_send_method(state_, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
        closed_ = true;
        lost(text);
        return Fail(text);
    }
    return Fail(fmt::format("unexpected method 0x{:08X}", reply.reply.id));
}

Status AmqpConnection::broken(int rc) {
    closed_ = true;
    lost(amqp_error_string2(rc));
    return Fail(amqp_error_string2(rc));
}

void AmqpConnection::abandonChannel(const std::string& cause) {
    amqp_channel_close_t req{};
    req.reply_code = AMQP_REPLY_SUCCESS;
    req.reply_text = amqp_cstring_bytes("abandoned");
    int rc = amqp_send_method(state_, kChannel, AMQP_CHANNEL_CLOSE_METHOD, &req);
    if (rc != AMQP_STATUS_OK) {
        broken(rc);
        return;
    }
    channelOpen_ = false;
    endConsumers();
    lost(cause);
}

Pipelined AmqpConnection::pipeline(std::vector<Op>& ops) {
    if (auto err = channelReady()) return Pipelined(*err);
    auto deadline = std::chrono::steady_clock::now() + answerTimeout_;
    std::vector<bool> answered(ops.size());
    std::deque<size_t> inOrder;  // sent, unanswered, not consumes: their answers come in order
    // Sent consumes awaiting their answer, by the tag asked for.
    std::map<std::string, std::deque<size_t>> consumes;
    size_t sentCount = 0, answeredCount = 0;
    size_t passed = 0;        // every method before it is known to have succeeded
    size_t end = ops.size();  // the methods to be answered: those before one not sent
    Status unsent;
    // A failure belongs to the first method after those passed that is
    // unanswered and, when the broker names one, of the kind it names.
    auto failed = [&](Status err, amqp_method_number_t refused = 0) {
        std::optional<size_t> first, named;
        for (size_t i = passed; i < sentCount && !named; ++i) {
            if (answered[i]) continue;
            if (!first) first = i;
            if (refused != 0 && refused == kMethods[ops[i].index()].request) named = i;
        }
        Pipelined out(*err);
        out.done = named ? *named : first.value_or(sentCount);
        return out;
    };
    while (answeredCount < end) {
        while (sentCount < end && sentCount - answeredCount < kUnanswered) {
            if (auto err = Unsendable(ops[sentCount])) {
                end = sentCount;
                unsent = std::move(err);
                break;
            }
            if (int rc = SendOp(state_, ops[sentCount]); rc != AMQP_STATUS_OK) {
                return failed(broken(rc));
            }
            if (auto* consume = std::get_if<ConsumeOp>(&ops[sentCount])) {
                consumes[consume->consumerTag].push_back(sentCount);
            } else {
                inOrder.push_back(sentCount);
            }
            ++sentCount;
        }
        if (answeredCount == end) break;
        const auto left = std::chrono::duration_cast<std::chrono::microseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            const std::string text =
                fmt::format("no answer from RabbitMQ within {} s", answerTimeout_.count());
            abandonChannel(text);
            return failed(Fail(text));
        }
        timeval wait{static_cast<time_t>(left.count() / 1000000),
                     static_cast<suseconds_t>(left.count() % 1000000)};
        amqp_frame_t frame;
        int rc = amqp_simple_wait_frame_noblock(state_, &frame, &wait);
        if (rc == AMQP_STATUS_TIMEOUT) continue;
        if (rc != AMQP_STATUS_OK) return failed(broken(rc));
        const amqp_method_number_t id =
            frame.frame_type == AMQP_FRAME_METHOD ? frame.payload.method.id : 0;
        std::optional<size_t> answer;
        if (frame.channel == kChannel && id == AMQP_BASIC_CONSUME_OK_METHOD) {
            auto* ok = static_cast<amqp_basic_consume_ok_t*>(frame.payload.method.decoded);
            std::string tag = Text(ok->consumer_tag);
            auto it = consumes.find(tag);
            if (it == consumes.end()) it = consumes.find("");  // a tag the broker drew
            if (it != consumes.end()) {
                answer = it->second.front();
                it->second.pop_front();
                if (it->second.empty()) consumes.erase(it);
                auto& op = std::get<ConsumeOp>(ops[*answer]);
                consumers_[tag] = std::make_shared<Consumer>(std::move(op.handler), op.quick, tag,
                                                             consumerBuffer_, deliveryBytes_);
            }
        } else if (frame.channel == kChannel && !inOrder.empty() &&
                   id == kMethods[ops[inOrder.front()].index()].answer) {
            answer = inOrder.front();
            inOrder.pop_front();
            passed = *answer + 1;
        }
        if (answer) {
            answered[*answer] = true;
            ++answeredCount;
            deadline = std::chrono::steady_clock::now() + answerTimeout_;
        } else if (const auto refused = Refused(frame); auto err = handleFrame(frame)) {
            return failed(std::move(err), refused);
        }
        amqp_maybe_release_buffers(state_);
    }
    Pipelined out;
    out.done = end;
    out.err = std::move(unsent);
    return out;
}

Status AmqpConnection::channelReady() const {
    if (!channelOpen_) return Fail(kClosedText);
    return std::nullopt;
}

void AmqpConnection::endConsumers() {
    for (auto& [tag, c] : consumers_) c->End();
    consumers_.clear();
}

void AmqpConnection::endConsumer(const std::string& tag) {
    auto it = consumers_.find(tag);
    if (it == consumers_.end()) return;
    it->second->End();
    consumers_.erase(it);
}

void AmqpConnection::deliver(const std::shared_ptr<Consumer>& c, std::string& body) {
    if (c->quick) {
        c->Handle(key_, body);
        return;
    }
    // Only the I/O thread adds, so the count cannot pass the bound.
    if (c->pending.load() >= consumerBuffer_) {
        c->drops.Add();
        return;
    }
    ++c->pending;
    const size_t bytes = body.size();
    // The pool's queues are unbounded by count (the bound is per consumer):
    // only its byte budget refuses.
    auto offered = deliveries_->Offer(key_, bytes, [c, key = key_, body = std::move(body)] {
        --c->pending;
        if (!c->ended) c->Handle(key, body);
    });
    if (offered != broker::WorkerPool::Offered::Queued) {
        --c->pending;
        c->drops.AddOverBudget();
    }
}

Result<std::unique_ptr<AmqpChannel>> AmqpConnection::OpenChannel() {
    auto st = call<Status>([this]() -> Status {
        amqp_channel_open(state_, kChannel);
        if (auto err = check(amqp_get_rpc_reply(state_))) return err;
        channelOpen_ = true;
        return std::nullopt;
    });
    if (st) return *st;
    return std::make_unique<AmqpChannel>(*this);
}

Status AmqpConnection::Close() {
    auto st = call<Status>([this]() -> Status {
        closing_ = true;
        amqp_rpc_reply_t reply = amqp_connection_close(state_, AMQP_REPLY_SUCCESS);
        channelOpen_ = false;
        endConsumers();
        auto err = check(reply);
        closed_ = true;
        return err;
    });
    if (io_.joinable()) {
        io_.request_stop();
        wake();
        io_.join();
    }
    return st;
}

Result<std::string> AmqpChannel::QueueDeclare(const std::string& name, bool durable,
                                              bool autoDelete, bool exclusive) {
    auto& c = conn_;
    return c.call<Result<std::string>>([&]() -> Result<std::string> {
        if (auto err = c.channelReady()) return *err;
        auto* ok = amqp_queue_declare(c.state_, kChannel, Bytes(name), false, durable, exclusive,
                                      autoDelete, amqp_empty_table);
        if (auto err = c.check(amqp_get_rpc_reply(c.state_))) return *err;
        return Text(ok->queue);
    });
}

Result<QueueState> AmqpChannel::QueueInspect(const std::string& name) {
    auto& c = conn_;
    return c.call<Result<QueueState>>([&]() -> Result<QueueState> {
        if (auto err = c.channelReady()) return *err;
        auto* ok = amqp_queue_declare(c.state_, kChannel, Bytes(name), true, false, false, false,
                                      amqp_empty_table);
        if (auto err = c.check(amqp_get_rpc_reply(c.state_))) return *err;
        return QueueState{ok->message_count, ok->consumer_count};
    });
}

Status AmqpChannel::ExchangeDeclare(const std::string& name, const std::string& kind, bool durable,
                                    bool autoDelete, bool internal) {
    return Pipeline({ExchangeDeclareOp{name, kind, durable, autoDelete, internal}}).err;
}

Status AmqpChannel::QueueBind(const std::string& queue, const std::string& exchange,
                              const std::string& routingKey) {
    return Pipeline({QueueBindOp{queue, exchange, routingKey}}).err;
}

Status AmqpChannel::Qos(uint16_t prefetchCount, uint32_t prefetchSize, bool global) {
    return Pipeline({QosOp{prefetchCount, prefetchSize, global}}).err;
}

Status AmqpChannel::Consume(const std::string& queue, const std::string& consumerTag, bool autoAck,
                            bool exclusive, bool noLocal, DeliveryHandler handler, bool quick) {
    return Pipeline({ConsumeOp{queue, consumerTag, autoAck, exclusive, noLocal, std::move(handler),
                               quick}})
        .err;
}

Pipelined AmqpChannel::Pipeline(std::vector<Op> ops) {
    auto& c = conn_;
    return c.call<Pipelined>([&] { return c.pipeline(ops); });
}

Status AmqpChannel::Cancel(const std::string& consumerTag) {
    auto& c = conn_;
    return c.call<Status>([&]() -> Status {
        if (auto err = c.channelReady()) return err;
        amqp_basic_cancel_t req{};
        req.consumer_tag = Bytes(consumerTag);
        req.nowait = true;
        int rc = amqp_send_method(c.state_, kChannel, AMQP_BASIC_CANCEL_METHOD, &req);
        c.endConsumer(consumerTag);
        if (rc != AMQP_STATUS_OK) return c.broken(rc);
        return std::nullopt;
    });
}

Status AmqpChannel::Publish(const std::string& exchange, const std::string& routingKey,
                            bool mandatory, bool immediate, const std::string& contentType,
                            uint8_t deliveryMode, const std::string& body) {
    auto& c = conn_;
    return c.call<Status>([&]() -> Status {
        if (auto err = c.channelReady()) return err;
        amqp_basic_properties_t props{};
        props._flags = AMQP_BASIC_CONTENT_TYPE_FLAG | AMQP_BASIC_DELIVERY_MODE_FLAG;
        props.content_type = Bytes(contentType);
        props.delivery_mode = deliveryMode;
        int rc = amqp_basic_publish(c.state_, kChannel, Bytes(exchange), Bytes(routingKey),
                                    mandatory, immediate, &props, Bytes(body));
        // The method may have gone out without its content: the stream is broken.
        if (rc != AMQP_STATUS_OK) return c.broken(rc);
        return std::nullopt;
    });
}

Status AmqpChannel::Close() {
    auto& c = conn_;
    return c.call<Status>([&]() -> Status {
        if (auto err = c.channelReady()) return err;
        c.closing_ = true;
        amqp_rpc_reply_t reply = amqp_channel_close(c.state_, kChannel, AMQP_REPLY_SUCCESS);
        c.channelOpen_ = false;
        c.endConsumers();
        return c.check(reply);
    });
}

Status CheckManagementAddress(const std::string& host, int64_t port) {
    for (unsigned char ch : host) {
        if (ch <= ' ' || ch == 0x7f ||
            std::string_view("/?#@\\\"<>^`{|}").find(ch) != std::string_view::npos) {
            return Fail(fmt::format("parse \"http://{}:{}\": invalid character {:?} in host name",
                                    host, port, static_cast<char>(ch)));
        }
    }
    return std::nullopt;
}

Params ParamsFromConfig() {
    Params p;
    p.host = base::config::GetString("rabbit.host");
    p.port = base::config::GetInt("rabbit.port");
    p.username = base::config::GetString("rabbit.username");
    p.password = base::config::GetString("rabbit.password");
    p.vhost = base::config::GetString("rabbit.vhost");
    p.tls = base::config::GetBool("rabbit.tls");
    p.caFile = base::config::GetString("rabbit.caFile");
    p.consumerBuffer =
        static_cast<size_t>(std::max<int64_t>(1, base::config::GetInt("rabbit.consumerBuffer")));
    p.deliveryBytes =
        static_cast<size_t>(std::max<int64_t>(1, base::config::GetInt("rabbit.deliveryBytes")));
    return p;
}

void Init() {
    if (!base::config::GetBool("rabbit.enable")) return;
    const Params p = ParamsFromConfig();
    // The process does not run on without its broker: an outside supervisor
    // restarts it, as after an MQTT loss.
    auto c = AmqpConnection::Open(p, [](const std::string& cause) {
        base::logger::Fatalf("Rabbit Lost Handler错误: {}; broker {}", cause,
                             base::config::PeerContext("rabbit"));
    });
    if (!c) {
        base::logger::Fatalf("Rabbit客户端创建错误: {}; broker {}", c.error().text(),
                             base::config::PeerContext("rabbit"));
    }
    auto ch = (*c)->OpenChannel();
    if (!ch) {
        base::logger::Fatalf("Rabbit Channel创建错误: {}; broker {}", ch.error().text(),
                             base::config::PeerContext("rabbit"));
    }
    conn = std::move(*c);
    Channel = std::move(*ch);
    base::logger::Infof("RabbitMQ connected to {}", base::config::PeerContext("rabbit"));
}

void CheckManagementSettings() {
    if (!base::config::GetBool("data.mqApiEnable")) return;
    std::string host;
    int64_t port = 0;
    const std::string action = base::config::GetString("data.action");
    if (action == "mqtt" || action == "rabbit") {
        host = base::config::GetString(action + ".host");
        port = base::config::GetInt(action + ".apiPort");
    }
    if (auto err = CheckManagementAddress(host, port)) {
        base::logger::Fatalf("Rabbit Api 客户端创建错误: {}", err->text());
    }
}

void Close() {
    if (Channel && conn && !conn->IsClosed()) {
        if (auto err = Channel->Close()) base::logger::Error("关闭RabbitMQ channel错误", *err);
    }
    if (conn && !conn->IsClosed()) {
        if (auto err = conn->Close()) base::logger::Error("关闭RabbitMQ connect错误", *err);
    }
}

}  // namespace rowferry::broker::rabbit
