#include "broker/mqtt/mqtt.h"

#include <mosquitto.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <thread>
#include <vector>

#include "base/config/config.h"
#include "base/logger/logger.h"
#include "base/metrics/metrics.h"

namespace rowferry::broker::mqtt {
namespace {

constexpr size_t kWorkers = 8;
constexpr int kKeepAliveSeconds = 60;

// A broker that did not answer a request within `limit`.
Status NoAnswer(std::chrono::seconds limit) {
    return Fail(fmt::format("no answer from the MQTT broker within {} s", limit.count()));
}

// The text of a libmosquitto result; `errno` tells the cause of a failed system call.
std::string Cause(int rc) {
    if (rc == MOSQ_ERR_ERRNO) return std::strerror(errno);
    return mosquitto_strerror(rc);
}

void InitLibrary() {
    static std::once_flag once;
    std::call_once(once, [] { mosquitto_lib_init(); });
}

}  // namespace

bool TopicMatches(std::string_view filter, std::string_view topic) {
    while (true) {
        auto fEnd = filter.find('/');
        auto tEnd = topic.find('/');
        std::string_view f = filter.substr(0, fEnd);
        std::string_view t = topic.substr(0, tEnd);
        if (f == "#") return true;
        if (f != "+" && f != t) return false;
        if (fEnd == std::string_view::npos || tEnd == std::string_view::npos) {
            // "a/#" also matches "a".
            return fEnd == tEnd || (tEnd == std::string_view::npos && filter.substr(fEnd) == "/#");
        }
        filter.remove_prefix(fEnd + 1);
        topic.remove_prefix(tEnd + 1);
    }
}

Result<std::unique_ptr<Connection>> Connection::Connect(
    const Options& options, std::function<void(const std::string& cause)> onLost) {
    InitLibrary();
    std::unique_ptr<Connection> c(new Connection());
    c->onLost_ = std::move(onLost);
    c->client_ =
        mosquitto_new(options.clientId.empty() ? nullptr : options.clientId.c_str(), true, c.get());
    if (c->client_ == nullptr) return Error{fmt::format("MQTT client: {}", Cause(MOSQ_ERR_ERRNO))};
    mosquitto_int_option(c->client_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    if (!options.username.empty() || !options.password.empty()) {
        mosquitto_username_pw_set(c->client_, options.username.c_str(),
                                  options.password.empty() ? nullptr : options.password.c_str());
    }
    if (options.tls) {
        int rc = options.caFile.empty()
                     ? mosquitto_int_option(c->client_, MOSQ_OPT_TLS_USE_OS_CERTS, 1)
                     : mosquitto_tls_set(c->client_, options.caFile.c_str(), nullptr, nullptr,
                                         nullptr, nullptr);
        if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_tls_opts_set(c->client_, 1, nullptr, nullptr);
        // The broker's certificate must name the host connected to.
        if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_tls_insecure_set(c->client_, false);
        if (rc != MOSQ_ERR_SUCCESS) {
            return Error{
                fmt::format("MQTT TLS with mqtt.caFile \"{}\": {}", options.caFile, Cause(rc))};
        }
    }
    mosquitto_reconnect_delay_set(c->client_, 1, 600, true);
    mosquitto_connect_callback_set(c->client_, &Connection::onConnect);
    mosquitto_disconnect_callback_set(c->client_, &Connection::onDisconnect);
    mosquitto_message_callback_set(c->client_, &Connection::onMessage);
    mosquitto_subscribe_callback_set(c->client_, &Connection::onSubscribe);
    mosquitto_unsubscribe_callback_set(c->client_, &Connection::onUnsubscribe);
    mosquitto_publish_callback_set(c->client_, &Connection::onPublish);
    mosquitto_log_callback_set(c->client_, &Connection::onLog);
    c->pool_ = std::make_unique<broker::WorkerPool>("mqtt delivery", kWorkers,
                                                    options.deliveryBuffer, options.deliveryBytes);
    c->drops_ =
        std::make_unique<broker::DropReport>("mqtt", options.deliveryBuffer, options.deliveryBytes);

    int rc = mosquitto_connect_async(c->client_, options.host.c_str(),
                                     static_cast<int>(options.port), kKeepAliveSeconds);
    if (rc != MOSQ_ERR_SUCCESS) {
        // The library's error lines say more than its result (a certificate
        // that does not verify, and why).
        std::lock_guard lock(c->stateMu_);
        return Error{fmt::format("MQTT connection to {}:{}: {}", options.host, options.port,
                                 c->failure_.empty() ? Cause(rc) : c->failure_)};
    }
    rc = mosquitto_loop_start(c->client_);
    if (rc != MOSQ_ERR_SUCCESS) return Error{fmt::format("MQTT network thread: {}", Cause(rc))};
    {
        std::lock_guard lock(c->stateMu_);
        c->looping_ = true;
    }
    std::unique_lock lock(c->stateMu_);
    const bool answered = c->stateChanged_.wait_for(
        lock, kConnectTimeout, [&] { return c->connack_.has_value() || !c->failure_.empty(); });
    std::string why;
    if (!answered) {
        why = c->failure_.empty() ? NoAnswer(kConnectTimeout)->text() : c->failure_;
    } else if (c->connack_ && *c->connack_ != 0) {
        why = mosquitto_connack_string(*c->connack_);
    } else if (!c->connack_) {
        why = c->failure_;
    }
    lock.unlock();
    if (!why.empty()) {
        return Error{fmt::format("MQTT connection to {}:{}: {}", options.host, options.port, why)};
    }
    return c;
}

Connection::~Connection() {
    Disconnect(std::chrono::milliseconds(250));
    pool_.reset();
    if (client_ != nullptr) mosquitto_destroy(client_);
}

void Connection::onConnect(struct mosquitto*, void* self, int rc) {
    auto* c = static_cast<Connection*>(self);
    std::lock_guard lock(c->stateMu_);
    c->connack_ = rc;
    c->connected_ = rc == 0;
    c->stateChanged_.notify_all();
}

void Connection::onDisconnect(struct mosquitto*, void* self, int rc) {
    auto* c = static_cast<Connection*>(self);
    const std::string cause = rc == MOSQ_ERR_SUCCESS ? "" : Cause(rc);
    bool lost = false;
    {
        std::lock_guard lock(c->stateMu_);
        lost = c->connected_ && rc != MOSQ_ERR_SUCCESS;
        c->connected_ = false;
        if (!c->connack_ && c->failure_.empty()) c->failure_ = cause.empty() ? "closed" : cause;
        c->stateChanged_.notify_all();
    }
    if (lost && c->onLost_) c->onLost_(cause);
}

void Connection::onLog(struct mosquitto*, void* self, int level, const char* text) {
    if (level != MOSQ_LOG_ERR) return;
    // Before the broker's answer an error line is the cause of the failure to
    // come (a certificate that does not verify, say); later ones are dropped,
    // since the loss itself is reported with its cause.
    auto* c = static_cast<Connection*>(self);
    std::lock_guard lock(c->stateMu_);
    if (c->connack_) return;
    c->failure_ += c->failure_.empty() ? text : fmt::format("; {}", text);
    c->stateChanged_.notify_all();
}

void Connection::onMessage(struct mosquitto*, void* self, const struct mosquitto_message* m) {
    auto* c = static_cast<Connection*>(self);
    base::metrics::Guarded("mqtt callback", [&] {
        const auto size = static_cast<size_t>(std::max(0, m->payloadlen));
        if (c->drops_->Oversized(size)) return;
        c->topic_.assign(m->topic);
        bool quick = false;
        c->handlers(c->topic_, c->scratch_, quick);
        if (c->scratch_.empty()) return;
        c->payload_.assign(static_cast<const char*>(m->payload), size);
        if (quick) {
            run(c->scratch_, c->topic_, c->payload_);
            c->scratch_.clear();
            return;
        }
        c->scratch_.clear();
        auto offered =
            c->pool_->Offer(c->topic_, size, [c, topic = c->topic_, payload = c->payload_] {
                std::vector<Handler> handlers;
                bool unused = false;
                c->handlers(topic, handlers, unused);
                run(handlers, topic, payload);
            });
        if (offered == broker::WorkerPool::Offered::Full) c->drops_->Add();
        if (offered == broker::WorkerPool::Offered::OverBudget) c->drops_->AddOverBudget();
    });
}

void Connection::onSubscribe(struct mosquitto*, void* self, int mid, int count,
                             const int* granted) {
    static_cast<Connection*>(self)->answered(mid, std::vector<int>(granted, granted + count));
}

void Connection::onUnsubscribe(struct mosquitto*, void* self, int mid) {
    static_cast<Connection*>(self)->answered(mid, {});
}

void Connection::onPublish(struct mosquitto*, void* self, int mid) {
    static_cast<Connection*>(self)->answered(mid, {});
}

// An answer may come before its waiter has the request's id (the network
// thread reads it while the request's call returns), so it is kept until
// taken, unless its waiter has given up.
void Connection::answered(int mid, std::vector<int> codes) {
    std::lock_guard lock(stateMu_);
    if (abandoned_.erase(mid) > 0) return;
    answers_[mid] = Answer{true, std::move(codes)};
    stateChanged_.notify_all();
}

std::optional<Connection::Answer> Connection::awaitAnswer(
    int mid, std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(stateMu_);
    auto came = [&] { return answers_.contains(mid); };
    if (!stateChanged_.wait_until(lock, deadline, came)) {
        abandoned_.insert(mid);
        return std::nullopt;
    }
    auto node = answers_.extract(mid);
    return std::move(node.mapped());
}

void Connection::handlers(const std::string& topic, std::vector<Handler>& out, bool& quick) {
    out.clear();
    quick = true;
    std::lock_guard lock(routesMu_);
    if (auto it = exact_.find(topic); it != exact_.end()) {
        out.push_back(it->second.handler);
        quick = it->second.quick;
    }
    for (const auto& [filter, route] : patterns_) {
        if (TopicMatches(filter, topic)) {
            out.push_back(route.handler);
            quick = quick && route.quick;
        }
    }
}

void Connection::run(const std::vector<Handler>& handlers, const std::string& topic,
                     const std::string& payload) {
    for (const auto& h : handlers) {
        try {
            (*h)(topic, payload);
        } catch (const std::exception& e) {
            base::logger::Error(e.what());
        }
    }
}

Status Connection::Subscribe(const std::string& topic, int qos, MessageHandler handler) {
    std::vector<MessageHandler> handlers;
    handlers.push_back(std::move(handler));
    return SubscribeMany({topic}, qos, std::move(handlers)).front();
}

std::vector<Status> Connection::SubscribeMany(const std::vector<std::string>& topics, int qos,
                                              std::vector<MessageHandler> handlers, bool quick) {
    {
        std::lock_guard lock(routesMu_);
        for (size_t i = 0; i < topics.size(); ++i) {
            Route route{std::make_shared<const MessageHandler>(std::move(handlers[i])), quick};
            if (topics[i].find_first_of("+#") == std::string::npos) {
                exact_[topics[i]] = std::move(route);
            } else {
                patterns_[topics[i]] = std::move(route);
            }
        }
    }
    std::vector<Status> results(topics.size());
    // Every SUBSCRIBE of a round goes out before any answer is awaited. A
    // batch that fails as a whole (a topic that is not valid UTF-8, say) goes
    // again topic by topic in the next round, so that only the bad ones fail.
    struct Batch {
        size_t first, count;
    };
    std::vector<Batch> batches;
    for (size_t first = 0; first < topics.size(); first += kSubscribeBatch) {
        batches.push_back({first, std::min(kSubscribeBatch, topics.size() - first)});
    }
    std::vector<char*> filters;
    while (!batches.empty()) {
        std::vector<Batch> again;
        std::vector<std::pair<Batch, int>> sent;
        for (const auto& b : batches) {
            filters.clear();
            for (size_t i = b.first; i < b.first + b.count; ++i) {
                // The library takes the filters as char* but only reads them.
                filters.push_back(const_cast<char*>(topics[i].c_str()));
            }
            int mid = 0;
            const int rc = mosquitto_subscribe_multiple(client_, &mid, static_cast<int>(b.count),
                                                        filters.data(), qos, 0, nullptr);
            if (rc == MOSQ_ERR_SUCCESS) {
                sent.emplace_back(b, mid);
            } else if (b.count == 1) {
                results[b.first] = Fail(Cause(rc));
            } else {
                for (size_t i = b.first; i < b.first + b.count; ++i) again.push_back({i, 1});
            }
        }
        const auto deadline = std::chrono::steady_clock::now() + kAnswerTimeout;
        for (const auto& [b, mid] : sent) {
            const auto answer = awaitAnswer(mid, deadline);
            if (!answer) {
                for (size_t i = b.first; i < b.first + b.count; ++i) {
                    results[i] = NoAnswer(kAnswerTimeout);
                }
                continue;
            }
            // A topic the broker refused has a failure code (0x80) in its place.
            const auto& codes = answer->codes;
            for (size_t i = 0; i < codes.size() && i < b.count; ++i) {
                if (codes[i] >= 0x80) {
                    results[b.first + i] = Fail(fmt::format(
                        "the MQTT broker refused the subscription (code {})", codes[i]));
                }
            }
        }
        batches = std::move(again);
    }
    return results;
}

Status Connection::Unsubscribe(const std::string& topic) {
    {
        std::lock_guard lock(routesMu_);
        exact_.erase(topic);
        patterns_.erase(topic);
    }
    int mid = 0;
    const int rc = mosquitto_unsubscribe(client_, &mid, topic.c_str());
    if (rc != MOSQ_ERR_SUCCESS) return Fail(Cause(rc));
    if (!awaitAnswer(mid, std::chrono::steady_clock::now() + kAnswerTimeout)) {
        return NoAnswer(kAnswerTimeout);
    }
    return std::nullopt;
}

Status Connection::Publish(const std::string& topic, const std::string& payload, int qos,
                           bool retained) {
    int mid = 0;
    const int rc = mosquitto_publish(client_, &mid, topic.c_str(), static_cast<int>(payload.size()),
                                     payload.data(), qos, retained);
    if (rc != MOSQ_ERR_SUCCESS) return Fail(Cause(rc));
    if (!awaitAnswer(mid, std::chrono::steady_clock::now() + kAnswerTimeout)) {
        return NoAnswer(kAnswerTimeout);
    }
    return std::nullopt;
}

void Connection::Disconnect(std::chrono::milliseconds timeout) {
    {
        std::unique_lock lock(stateMu_);
        if (!looping_) return;
        looping_ = false;
        if (connected_) {
            lock.unlock();
            mosquitto_disconnect(client_);
            lock.lock();
            // The network thread sends what is queued, then the DISCONNECT.
            stateChanged_.wait_for(lock, timeout, [&] { return !connected_; });
        } else {
            lock.unlock();
            // Ends the attempts to connect again.
            mosquitto_disconnect(client_);
            lock.lock();
        }
    }
    mosquitto_loop_stop(client_, false);
}

void Init() {
    if (!base::config::GetBool("mqtt.enable")) return;
    Options o;
    o.host = base::config::GetString("mqtt.host");
    o.port = base::config::GetInt("mqtt.port");
    o.username = base::config::GetString("mqtt.username");
    o.password = base::config::GetString("mqtt.password");
    o.clientId = base::config::GetString("mqtt.clientId");
    o.tls = base::config::GetBool("mqtt.tls");
    o.caFile = base::config::GetString("mqtt.caFile");
    o.deliveryBuffer =
        static_cast<size_t>(std::max<int64_t>(1, base::config::GetInt("mqtt.deliveryBuffer")));
    o.deliveryBytes =
        static_cast<size_t>(std::max<int64_t>(1, base::config::GetInt("mqtt.deliveryBytes")));

    auto c = Connection::Connect(o, [](const std::string& cause) {
        // The library gives no cause for most losses; the line still names the event.
        base::logger::Fatalf("MQTT Lost Handler错误: {}; broker {}",
                             cause.empty() ? "connection lost" : cause,
                             base::config::PeerContext("mqtt"));
    });
    if (!c) {
        base::logger::Fatalf("MQTT 客户端创建错误: {}; broker {}", c.error().text(),
                             base::config::PeerContext("mqtt"));
    }
    Client = std::move(*c);
    base::logger::Infof("MQTT connected to {}", base::config::PeerContext("mqtt"));
}

void Close() {
    if (Client) Client->Disconnect(std::chrono::milliseconds(250));
}

}  // namespace rowferry::broker::mqtt
