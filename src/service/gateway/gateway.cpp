/*
 * Carries collected data from a message broker to gateway handlers. ReceiveMQ subscribes to
 * assets; deliver decodes what arrives, names its asset and publishes it on p; GatewayReceiveData
 * takes a filtered subscriber from p and hands over single messages, or on a timer the latest
 * values, as rendered template text or JSON. The work runs on threads kept in tasks_, which end
 * through the caller's ctx or through Stop; the destructor calls Stop because these threads use
 * the gateway through this.
 */
#include "service/gateway/gateway.h"

#include <fmt/format.h>

#include <condition_variable>
#include <unordered_set>

#include "service/gateway/value.h"
#include "service/logger/logger.h"
#include "service/metrics/metrics.h"
#include "service/mq/rabbit/rabbit.h"
#include "service/mq/srv/srv.h"

namespace rowferry::service::gateway {
namespace {

using model::DataMessage;
using model::RealTimeData;

// Template data hold numbers of the data as floating point, as decoded JSON
// numbers are, so that they print the same way.
Json MessageData(const DataMessage& m) {
    // Templates see these capitalised keys, not those of EncodeDataMessage: ModelID here is
    // modelId there.
    return Json{
        {"ModelID", m.ModelID}, {"NodeID", m.NodeID}, {"Fields", FloatNumbers(Json(m.Fields))},
        {"Uid", m.Uid},         {"Time", m.Time},     {"InputMap", FloatNumbers(Json(m.InputMap))}};
}

Json ListData(const std::vector<RealTimeData>& list) {
    // Starts as an array, so an empty list reaches the template as [] and not as null.
    Json out = Json::array();
    for (auto& d : list) {
        out.push_back({{"TagId", d.TagId},
                       {"Uid", d.Uid},
                       {"Time", d.Time},
                       {"Value", FloatNumbers(d.Value)}});
    }
    return out;
}

Result<std::string> Render(const std::string& name, const std::string& text, const Json& data) {
    // Parses on each call, unlike Loop, which keeps its parsed template.
    auto t = Template::Parse(name, text);
    if (!t) return t.error();
    return t->Execute(data);
}

int64_t NowMillis() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Waits until `token` is stopped.
void WaitStopped(std::stop_token token) {
    // Both objects are local and the predicate stays false, so only a stop request can end the
    // wait; with a token already stopped it returns at once.
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    cv.wait(lock, token, [] { return false; });
}

Status Withdraw(const std::string& uid) {
    if (mq::srv::DataAction == "rabbit") {
        return mq::srv::rabbitService("", mq::srv::kDataExchange).UnSubUid(uid);
    }
    return mq::srv::mqttService{}.UnSubUid(uid);
}

}  // namespace

// One gateway record's data loop.
struct Gateway::Loop {
    std::string name;
    DataHandlerFunc handler;
    // Parsed once; a template that does not parse fails every hand-over.
    std::optional<Result<gateway::Template>> tmpl;

    std::mutex cacheMu;  // guards cache
    std::unordered_map<std::string, RealTimeData> cache;

    // Hands the payload over: rendered from its template data, or encoded.
    void handOver(const std::function<Json()>& data, const std::function<std::string()>& encode) {
        // data and encode are functions so that just the form in use is built.
        if (tmpl) {
            if (!*tmpl) {
                logger::Errorf("网关 {} 启动错误: {}", name, tmpl->error().message);
                return;
            }
            auto out = (*tmpl)->Execute(data());
            if (!out) {
                logger::Errorf("网关 {} 启动错误: {}", name, out.error().message);
                return;
            }
            handler(*out);
            return;
        }
        std::string bytes;
        // dump throws on text that is not valid UTF-8; caught here, such a payload is logged and
        // dropped, and the loop goes on.
        try {
            bytes = encode();
        } catch (const std::exception& e) {
            logger::Errorf("网关 {} 序列化错误: {}", name, e.what());
            return;
        }
        handler(bytes);
    }

    std::vector<RealTimeData> drain() {
        std::unordered_map<std::string, RealTimeData> taken;
        {
            std::lock_guard lock(cacheMu);
            // The swap keeps the lock short: the cache can fill for the next round while this one
            // is encoded. A point that gets no new value by then is absent from the next list.
            taken.swap(cache);
        }
        std::vector<RealTimeData> list;
        list.reserve(taken.size());
        for (auto& [key, value] : taken) list.push_back(std::move(value));
        return list;
    }
};

Gateway::Gateway(std::shared_ptr<api::v2::Client> client, std::chrono::milliseconds timeout,
                 size_t bufferLen, std::shared_ptr<Clock> clock)
    : apiClient(std::move(client)),
      p(pubsub::NewPublisher(timeout, bufferLen)),
      c(std::make_unique<Scheduler>(std::move(clock))) {}

Gateway::~Gateway() {
    Stop();
}

std::unique_ptr<Gateway> NewGateway(std::chrono::milliseconds timeout, size_t bufferLen) {
    return std::make_unique<Gateway>(api::v2::NewClient(), timeout, bufferLen);
}

Status Gateway::FindGateway(const std::string& gatewayType, api::v2::Target result) {
    if (auto err = apiClient->FindGatewayByType(gatewayType, result)) {
        return Fail("查询网关数据错误," + err->message);
    }
    return std::nullopt;
}

void Gateway::keep(std::jthread thread, std::stop_token ctx) {
    // The lock is held while joining, so a thread kept here must not take tasksMu_, or the join
    // would not end.
    std::lock_guard lock(tasksMu_);
    // Threads of cancelled passes have ended or are about to: reap them.
    std::erase_if(tasks_, [](Task& t) {
        if (!t.ctx.stop_requested()) return false;
        t.thread.join();
        return true;
    });
    tasks_.push_back(Task{std::move(thread), std::move(ctx)});
}

void Gateway::deliver(const std::string& uid, const std::string& topic,
                      const std::string& payload) {
    DataMessage m;
    if (auto err = model::DecodeText(payload, m)) {
        logger::Warnf("接收采集数据格式转换错误:{}", err->message);
        return;
    }
    // On a queue shared by all uids the broker may hand one uid's delivery to
    // another's consumer: the routing key names the asset.
    if (mq::srv::DataAction == "rabbit" && topic.starts_with(mq::rabbit::RoutingKey)) {
        m.Uid = topic.substr(mq::rabbit::RoutingKey.size());
    } else {
        m.Uid = uid;
    }
    if (logger::Enabled(logger::Level::Debug)) {
        logger::Debugf("{} 接收到的数据为: {}", m.Uid, FormatDataMessage(m));
    }
    if (size_t missed = p->Publish(m)) {
        static metrics::Counter& drops = metrics::GetCounter(metrics::kHubDrops);
        drops.Inc(missed);
    }
}

Status Gateway::ReceiveMQ(std::stop_token ctx, const std::vector<std::string>& uids) {
    {
        // The subscriptions of a cancelled pass are withdrawn before new ones are made.
        std::lock_guard lock(tasksMu_);
        // Joining waits for the withdrawals to finish; one running late could cancel the new
        // subscription of the same uid.
        std::erase_if(tasks_, [](Task& t) {
            if (!t.ctx.stop_requested()) return false;
            t.thread.join();
            return true;
        });
    }
    std::vector<std::string> made;
    Status result;
    for (auto& uid : uids) {
        // The handler may run long after this call, so it copies uid instead of referring to the
        // caller's list.
        auto err = mq::srv::DefaultRealtimeUidDataHandler(
            uid, [this, uid](const std::string& topic, const std::string& payload) {
                deliver(uid, topic, payload);
            });
        if (err) {
            // What was subscribed before the failure stays so: if the second of three uids fails,
            // made holds the first, the third is not tried, and the caller gets the error while
            // data of the first flows.
            result = Fail(fmt::format("订阅节点 {} 数据错误:{}", uid, err->message));
            break;
        }
        made.push_back(uid);
    }
    if (made.empty()) return result;
    keep(std::jthread([ctx, made = std::move(made)](std::stop_token own) {
             // Joins two ways to stop: the caller's ctx, and the thread's own token, which Stop
             // uses. A callback on a token already stopped runs at once, so no stop is lost.
             // either is declared first and so outlives the callbacks that refer to it.
             std::stop_source either;
             std::stop_callback onCtx(ctx, [&] { either.request_stop(); });
             std::stop_callback onOwn(own, [&] { either.request_stop(); });
             WaitStopped(either.get_token());
             for (auto& uid : made) {
                 logger::Info("取消订阅,", uid);
                 if (auto err = Withdraw(uid)) {
                     logger::Errorf("取消 {} 订阅错误:{}", uid, err->message);
                 }
             }
         }),
         ctx);
    return result;
}

void Gateway::GatewayReceiveData(std::stop_token ctx, const std::vector<std::string>& uids,
                                 const std::string& gatewayName, const std::string& templateText,
                                 const std::string& messageType, int64_t interval,
                                 DataHandlerFunc handler) {
    // Shared and constant, so the filter still owns its set after this call returns, and copying
    // the filter stays cheap. An empty uids accepts nothing.
    auto accepted =
        std::make_shared<const std::unordered_set<std::string>>(uids.begin(), uids.end());
    // Subscribed before the thread starts, so messages published in between wait in the queue.
    auto sub =
        p->SubscribeTopic([accepted](const DataMessage& m) { return accepted->count(m.Uid) > 0; });

    auto loop = std::make_shared<Loop>();
    loop->name = gatewayName;
    loop->handler = std::move(handler);
    if (!templateText.empty()) loop->tmpl = Template::Parse(gatewayName, templateText);

    // Any other messageType takes the timed path below.
    if (messageType == "realData") {
        keep(std::jthread([this, ctx, sub, loop](std::stop_token own) {
                 std::stop_source either;
                 std::stop_callback onCtx(ctx, [&] { either.request_stop(); });
                 std::stop_callback onOwn(own, [&] { either.request_stop(); });
                 perMessage(either.get_token(), sub, *loop);
             }),
             ctx);
        return;
    }

    // The job shares the loop with the caching thread and fires even when the cache is empty;
    // without a template the handler then gets "[]".
    auto job = c->AddFunc(fmt::format("@every {}s", interval), [loop] {
        auto list = loop->drain();
        loop->handOver([&] { return ListData(list); }, [&] { return EncodeRealTimeData(list); });
    });
    if (!job) {
        logger::Errorf("网关 {} 定时启动错误: {}", gatewayName, job.error().message);
        // No thread will read this subscriber, so it must leave the publisher here.
        p->Evict(sub);
        return;
    }
    keep(std::jthread([this, ctx, sub, loop, id = *job](std::stop_token own) {
             std::stop_source either;
             std::stop_callback onCtx(ctx, [&] { either.request_stop(); });
             std::stop_callback onOwn(own, [&] { either.request_stop(); });
             caching(either.get_token(), sub, *loop);
             c->Remove(id);
         }),
         ctx);
}

void Gateway::perMessage(std::stop_token ctx, pubsub::Subscriber sub, Loop& loop) {
    // The reference to loop stays valid because the thread's lambda holds the shared pointer.
    while (auto m = sub->Pop(ctx)) {
        loop.handOver([&] { return MessageData(*m); }, [&] { return EncodeDataMessage(*m); });
    }
    p->Evict(sub);
}

void Gateway::caching(std::stop_token ctx, pubsub::Subscriber sub, Loop& loop) {
    while (auto m = sub->Pop(ctx)) {
        int64_t time = (m->Time > 0 ? m->Time : NowMillis()) / 10;
        // Held for the whole message, so a drain takes its fields together or not at all. The key
        // joins uid and tag: values 5 and then 7 for "n1|t1" between two ticks leave just 7.
        std::lock_guard lock(loop.cacheMu);
        for (auto& [tag, value] : m->Fields) {
            loop.cache[m->Uid + "|" + tag] = RealTimeData{tag, m->Uid, time, value};
        }
    }
    p->Evict(sub);
}

Result<std::string> Gateway::Template(const std::string& templateName,
                                      const std::string& templateText,
                                      const std::vector<RealTimeData>& data) {
    return Render(templateName, templateText, ListData(data));
}

Result<std::string> Gateway::TemplateRealData(const std::string& templateName,
                                              const std::string& templateText,
                                              const DataMessage& data) {
    return Render(templateName, templateText, MessageData(data));
}

void Gateway::Stop() {
    std::vector<Task> tasks;
    {
        std::lock_guard lock(tasksMu_);
        tasks.swap(tasks_);
    }
    // The threads are told to stop before the first is joined, so they wind down side by side. The
    // swap lets the joins run without tasksMu_.
    for (auto& t : tasks) t.thread.request_stop();
    tasks.clear();  // joins
    // Comes last, because timed loops that are ending still remove their jobs from c.
    c->Stop();
}

std::string EncodeDataMessage(const DataMessage& m) {
    // ordered_json keeps the keys in the order written here; numbers go out as stored, without the
    // change to floating point made for templates.
    nlohmann::ordered_json j;
    j["modelId"] = m.ModelID;
    j["nodeId"] = m.NodeID;
    j["fields"] = m.Fields;
    j["uid"] = m.Uid;
    j["time"] = m.Time;
    j["inputMap"] = m.InputMap;
    return j.dump();
}

std::string EncodeRealTimeData(const std::vector<RealTimeData>& list) {
    // An explicit array, so that an empty list encodes as "[]".
    auto out = nlohmann::ordered_json::array();
    for (auto& d : list) {
        nlohmann::ordered_json item;
        item["tagId"] = d.TagId;
        item["uid"] = d.Uid;
        item["time"] = d.Time;
        item["value"] = d.Value;
        out.push_back(std::move(item));
    }
    return out.dump();
}

std::string FormatDataMessage(const DataMessage& m) {
    // Doubled braces print as one: the text starts with "{ModelID:" and ends with "}".
    return fmt::format("{{ModelID:{} NodeID:{} Fields:{} Uid:{} Time:{} InputMap:{}}}", m.ModelID,
                       m.NodeID, FormatJson(Json(m.Fields)), m.Uid, m.Time,
                       FormatJson(Json(m.InputMap)));
}

}  // namespace rowferry::service::gateway
