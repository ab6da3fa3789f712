#include "broker/mqtt/mqtt.h"

#include <mqtt/async_client.h>

#include <algorithm>
#include <exception>
#include <vector>

#include "base/config/config.h"
#include "base/logger/logger.h"

namespace rowferry::broker::mqtt {
namespace {

constexpr size_t kWorkers = 8;

// A broker that did not answer a request within `limit`.
Status NoAnswer(std::chrono::seconds limit) {
    return Fail(fmt::format("no answer from the MQTT broker within {} s", limit.count()));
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
    std::unique_ptr<Connection> c(new Connection());
    try {
        c->client_ = std::make_unique<::mqtt::async_client>(
            fmt::format("tcp://{}:{}", options.host, options.port), options.clientId);
        ::mqtt::connect_options opts;
        opts.set_user_name(options.username);
        opts.set_password(options.password);
        opts.set_clean_session(true);
        opts.set_automatic_reconnect(std::chrono::seconds(1), std::chrono::minutes(10));
        opts.set_connect_timeout(std::chrono::seconds(20));
        opts.set_keep_alive_interval(std::chrono::seconds(60));
        opts.set_mqtt_version(MQTTVERSION_3_1_1);

        c->pool_ = std::make_unique<broker::WorkerPool>(
            "mqtt delivery", kWorkers, options.deliveryBuffer, options.deliveryBytes);
        c->drops_ = std::make_unique<broker::DropReport>("mqtt", options.deliveryBuffer,
                                                         options.deliveryBytes);
        Connection* self = c.get();
        c->client_->set_message_callback([self](::mqtt::const_message_ptr msg) {
            base::metrics::Guarded("mqtt callback", [&] {
                if (self->drops_->Oversized(msg->get_payload_ref().size())) return;
                const std::string& topic = msg->get_topic();
                bool quick = false;
                auto handlers = self->handlers(topic, quick);
                if (handlers.empty()) return;
                if (quick) {
                    run(handlers, topic, msg->get_payload_str());
                    return;
                }
                auto offered =
                    self->pool_->Offer(topic, msg->get_payload_ref().size(), [self, msg] {
                        bool unused = false;
                        run(self->handlers(msg->get_topic(), unused), msg->get_topic(),
                            msg->get_payload_str());
                    });
                if (offered == broker::WorkerPool::Offered::Full) self->drops_->Add();
                if (offered == broker::WorkerPool::Offered::OverBudget) {
                    self->drops_->AddOverBudget();
                }
            });
        });
        c->client_->set_connection_lost_handler(
            [onLost = std::move(onLost)](const std::string& cause) {
                if (onLost) onLost(cause);
            });
        c->client_->connect(opts)->wait();
    } catch (const ::mqtt::exception& e) {
        return Error{e.what()};
    }
    return c;
}

Connection::~Connection() {
    if (client_ && client_->is_connected()) Disconnect(std::chrono::milliseconds(250));
    pool_.reset();
}

std::vector<Connection::Handler> Connection::handlers(const std::string& topic, bool& quick) {
    std::vector<Handler> out;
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
    return out;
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
    while (!batches.empty()) {
        std::vector<Batch> again;
        auto failed = [&](const Batch& b, const std::string& why) {
            if (b.count == 1) {
                results[b.first] = Fail(why);
                return;
            }
            for (size_t i = b.first; i < b.first + b.count; ++i) again.push_back({i, 1});
        };
        std::vector<std::pair<Batch, ::mqtt::token_ptr>> sent;
        for (const auto& b : batches) {
            try {
                auto filters = ::mqtt::string_collection::create(std::vector<std::string>(
                    topics.begin() + static_cast<std::ptrdiff_t>(b.first),
                    topics.begin() + static_cast<std::ptrdiff_t>(b.first + b.count)));
                sent.emplace_back(
                    b, client_->subscribe(filters,
                                          ::mqtt::iasync_client::qos_collection(b.count, qos)));
            } catch (const ::mqtt::exception& e) {
                failed(b, e.what());
            }
        }
        const auto deadline = std::chrono::steady_clock::now() + kAnswerTimeout;
        for (const auto& [b, token] : sent) {
            try {
                if (!token->wait_until(deadline)) {
                    for (size_t i = b.first; i < b.first + b.count; ++i) {
                        results[i] = NoAnswer(kAnswerTimeout);
                    }
                    continue;
                }
                // A topic the broker refused has a failure code (0x80) in its place.
                const auto response = token->get_subscribe_response();
                const auto& codes = response.get_reason_codes();
                for (size_t i = 0; i < codes.size() && i < b.count; ++i) {
                    if (static_cast<int>(codes[i]) >= 0x80) {
                        results[b.first + i] =
                            Fail(fmt::format("the MQTT broker refused the subscription (code {})",
                                             static_cast<int>(codes[i])));
                    }
                }
            } catch (const ::mqtt::exception& e) {
                failed(b, e.what());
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
    try {
        if (!client_->unsubscribe(topic)->wait_for(kAnswerTimeout)) {
            return NoAnswer(kAnswerTimeout);
        }
    } catch (const ::mqtt::exception& e) {
        return Fail(e.what());
    }
    return std::nullopt;
}

Status Connection::Publish(const std::string& topic, const std::string& payload, int qos,
                           bool retained) {
    try {
        if (!client_->publish(topic, payload.data(), payload.size(), qos, retained)
                 ->wait_for(kAnswerTimeout)) {
            return NoAnswer(kAnswerTimeout);
        }
    } catch (const ::mqtt::exception& e) {
        return Fail(e.what());
    }
    return std::nullopt;
}

void Connection::Disconnect(std::chrono::milliseconds timeout) {
    try {
        client_->disconnect(static_cast<int>(timeout.count()))->wait();
    } catch (const ::mqtt::exception&) {
        // Already disconnected: nothing left to close.
    }
}

void Init() {
    if (!base::config::GetBool("mqtt.enable")) return;
    Options o;
    o.host = base::config::GetString("mqtt.host");
    o.port = base::config::GetInt("mqtt.port");
    o.username = base::config::GetString("mqtt.username");
    o.password = base::config::GetString("mqtt.password");
    o.clientId = base::config::GetString("mqtt.clientId");
    o.deliveryBuffer =
        static_cast<size_t>(std::max<int64_t>(1, base::config::GetInt("mqtt.deliveryBuffer")));
    o.deliveryBytes =
        static_cast<size_t>(std::max<int64_t>(1, base::config::GetInt("mqtt.deliveryBytes")));

    auto c = Connection::Connect(o, [](const std::string& cause) {
        // The library gives no cause for most losses; the line still names the event.
        base::logger::Fatalf("MQTT Lost Handler错误: {}",
                             cause.empty() ? "connection lost" : cause);
    });
    if (!c) base::logger::Fatalf("MQTT 客户端创建错误: {}", c.error().text());
    Client = std::move(*c);
}

void Close() {
    if (Client) Client->Disconnect(std::chrono::milliseconds(250));
}

}  // namespace rowferry::broker::mqtt
