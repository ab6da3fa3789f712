#include "forward/engine.h"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <unordered_set>

#include "base/logger/logger.h"
#include "base/metrics/metrics.h"
#include "base/metrics/report.h"
#include "template/print.h"

namespace rowferry::forward {
using tmpl::FormatJson;
using tmpl::Json;
using tmpl::Template;

namespace {

using records::DataMessage;
using records::RealTimeData;

// Template data hold the numbers of the data as they were sent: whole numbers
// stay exact to 64 bits and print without an exponent.
Json MessageData(const DataMessage& m) {
    return Json{{"ModelID", m.ModelID}, {"NodeID", m.NodeID}, {"Fields", Json(m.Fields)},
                {"Uid", m.Uid},         {"Time", m.Time},     {"InputMap", Json(m.InputMap)}};
}

Json ListData(const std::vector<RealTimeData>& list) {
    Json out = Json::array();
    for (auto& d : list) {
        out.push_back({{"TagId", d.TagId}, {"Uid", d.Uid}, {"Time", d.Time}, {"Value", d.Value}});
    }
    return out;
}

Result<std::string> Render(const std::string& name, const std::string& text, const Json& data) {
    auto t = Template::Parse(name, text);
    if (!t) return t.error();
    return t->Execute(data);
}

bool Ended(const std::future<void>& done) {
    return done.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

// Waits until `token` is stopped.
void WaitStopped(std::stop_token token) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    cv.wait(lock, token, [] { return false; });
}

}  // namespace

// One gateway record's data loop.
struct Engine::Loop {
    std::string name;
    GroupHandlerFunc handler;
    base::metrics::Counter* drops = nullptr;
    base::metrics::Throttle dropLines;

    // Counts what this record dropped; a warning line at most once a second.
    void dropped(size_t n) {
        static base::metrics::Counter& hubDrops =
            base::metrics::GetCounter(base::metrics::kHubDrops);
        hubDrops.Inc(n);
        drops->Inc(n);
        if (uint64_t due = dropLines.Add(n)) {
            base::logger::Warnf("网关 {} 处理不及,丢弃数据 {} 条", name, due);
        }
    }
    // Parsed once; a template that does not parse fails every hand-over.
    std::optional<Result<forward::Template>> tmpl;

    std::mutex cacheMu;  // guards cache
    std::unordered_map<std::string, RealTimeData> cache;

    // Hands the group over; with a template, each item rendered from its
    // template data (`data` of its index) instead.
    void handOver(std::vector<Data> group, const std::function<Json(size_t)>& data) {
        if (tmpl) {
            std::vector<Data> rendered;
            for (size_t i = 0; i < group.size(); ++i) {
                if (!*tmpl) {
                    base::logger::Errorf("网关 {} 启动错误: {}", name, tmpl->error().message);
                    continue;
                }
                auto out = (*tmpl)->Execute(data(i));
                if (!out) {
                    base::logger::Errorf("网关 {} 启动错误: {}", name, out.error().message);
                    continue;
                }
                rendered.push_back(Data{std::move(*out)});
            }
            if (rendered.empty()) return;
            group = std::move(rendered);
        }
        handler(group);
    }

    std::vector<RealTimeData> drain() {
        std::unordered_map<std::string, RealTimeData> taken;
        {
            std::lock_guard lock(cacheMu);
            taken.swap(cache);
        }
        std::vector<RealTimeData> list;
        list.reserve(taken.size());
        for (auto& [key, value] : taken) list.push_back(std::move(value));
        return list;
    }
};

Engine::Engine(std::shared_ptr<platform::Client> client, std::chrono::milliseconds timeout,
               size_t bufferLen, std::shared_ptr<base::clock::Clock> clock,
               std::shared_ptr<broker::DataSource> broker)
    : apiClient(std::move(client)),
      clock_(std::move(clock)),
      broker_(std::move(broker)),
      p(std::make_shared<forward::Publisher>(timeout, bufferLen, kParkLimit, clock_)),
      c(std::make_shared<Scheduler>(clock_)) {}

Engine::~Engine() {
    Stop();
}

std::unique_ptr<Engine> NewEngine(std::chrono::milliseconds timeout, size_t bufferLen) {
    return std::make_unique<Engine>(platform::NewClient(), timeout, bufferLen);
}

Status Engine::FindGateway(const std::string& gatewayType, platform::Target result) {
    if (auto err = apiClient->FindGatewayByType(gatewayType, result)) {
        return Fail("查询网关数据错误," + err->message);
    }
    return std::nullopt;
}

void Engine::reap() {
    std::lock_guard lock(tasksMu_);
    std::erase_if(tasks_, [](Task& t) {
        if (Ended(t.done) || (t.withdrawal && t.ctx.stop_requested())) {
            t.thread.join();
            return true;
        }
        return false;
    });
}

std::shared_ptr<const std::unordered_set<std::string>> Engine::accepted(
    const std::vector<std::string>& uids) {
    size_t key = uids.size();
    for (const auto& uid : uids) key = key * 31 + std::hash<std::string>{}(uid);
    std::lock_guard lock(setsMu_);
    std::erase_if(sets_, [](const auto& entry) { return entry.second.expired(); });
    auto [first, last] = sets_.equal_range(key);
    for (auto it = first; it != last; ++it) {
        auto set = it->second.lock();
        if (set && set->size() == uids.size() &&
            std::all_of(uids.begin(), uids.end(),
                        [&](const std::string& uid) { return set->count(uid) > 0; })) {
            return set;
        }
    }
    auto set = std::make_shared<const std::unordered_set<std::string>>(uids.begin(), uids.end());
    sets_.emplace(key, set);
    return set;
}

void Engine::keep(std::stop_token ctx, bool withdrawal, std::function<void(std::stop_token)> work) {
    reap();
    std::promise<void> ended;
    auto done = ended.get_future();
    std::jthread thread(
        [ctx, ended = std::move(ended), work = std::move(work)](std::stop_token own) mutable {
            {
                std::stop_source either;
                std::stop_callback onCtx(ctx, [&] { either.request_stop(); });
                std::stop_callback onOwn(own, [&] { either.request_stop(); });
                base::metrics::Guarded("gateway loop", [&] { work(either.get_token()); });
            }
            ended.set_value();
        });
    std::lock_guard lock(tasksMu_);
    tasks_.push_back(Task{std::move(thread), std::move(ctx), withdrawal, std::move(done)});
}

void Engine::deliver(const std::string& uid, const std::string& payload) {
    DataMessage m;
    if (auto err = records::DecodeText(payload, m)) {
        base::logger::Warnf("接收采集数据格式转换错误:{}", err->message);
        return;
    }
    m.Uid = uid;
    if (base::logger::Enabled(base::logger::Level::Debug)) {
        base::logger::Debugf("{} 接收到的数据为: {}", m.Uid, FormatDataMessage(m));
    }
    p->Publish(m);  // what a record cannot take it counts itself
}

Status Engine::ReceiveMQ(std::stop_token ctx, const std::vector<std::string>& uids) {
    // The subscriptions of a cancelled pass are withdrawn before new ones are made.
    reap();
    auto subscribed = broker_->Subscribe(
        uids,
        [this](const std::string& uid, const std::string& payload) { deliver(uid, payload); });
    Status result;
    if (subscribed.err) {
        result = Fail(
            fmt::format("订阅节点 {} 数据错误:{}", subscribed.failedUid, subscribed.err->message));
    }
    auto& made = subscribed.made;
    if (made.empty()) return result;
    keep(ctx, true, [broker = broker_, made = std::move(made)](std::stop_token stop) {
        WaitStopped(stop);
        for (auto& uid : made) {
            base::logger::Info("取消订阅,", uid);
            if (auto err = broker->Withdraw(uid)) {
                base::logger::Errorf("取消 {} 订阅错误:{}", uid, err->message);
            }
        }
    });
    return result;
}

void Engine::GatewayReceiveData(std::stop_token ctx, const std::vector<std::string>& uids,
                                const std::string& gatewayName, const std::string& templateText,
                                const std::string& messageType, int64_t interval,
                                DataHandlerFunc handler, const std::string& recordId) {
    auto each = [handler = std::move(handler), gatewayName](std::span<const Data> group) {
        for (const Data& d : group) {
            std::string text;
            try {
                text = d.Text();
            } catch (const std::exception& e) {
                base::logger::Errorf("网关 {} 序列化错误: {}", gatewayName, e.what());
                continue;
            }
            handler(text);
        }
    };
    GatewayReceiveData(ctx, uids, gatewayName, templateText, messageType, interval,
                       GroupHandlerFunc(std::move(each)), recordId);
}

void Engine::GatewayReceiveData(std::stop_token ctx, const std::vector<std::string>& uids,
                                const std::string& gatewayName, const std::string& templateText,
                                const std::string& messageType, int64_t interval,
                                GroupHandlerFunc handler, const std::string& recordId) {
    auto loop = std::make_shared<Loop>();
    loop->name = gatewayName;
    loop->handler = std::move(handler);
    loop->drops = &base::metrics::GetCounter(
        base::metrics::kRecordDrops,
        {{base::metrics::kGatewayLabel, recordId.empty() ? gatewayName : recordId}});
    if (!templateText.empty()) loop->tmpl = Template::Parse(gatewayName, templateText);

    auto sub = p->SubscribeTopic(
        [set = accepted(uids)](const DataMessage& m) { return set->count(m.Uid) > 0; },
        [raw = loop.get()](size_t n) { raw->dropped(n); });
    // Cancellation takes the subscription away on the cancelling thread, so
    // that no later message reaches this pass, and counts what it still held.
    auto evict = [hub = p, sub, loop] {
        hub->Evict(sub);
        if (size_t left = sub->Discard()) loop->dropped(left);
    };
    auto untilCancelled = [ctx, evict](std::stop_token stop, const auto& body) {
        std::stop_callback onCtx(ctx, evict);
        body(stop);
        evict();
    };

    if (messageType == "realData") {
        keep(ctx, false, [sub, loop, untilCancelled](std::stop_token stop) {
            untilCancelled(stop, [&](std::stop_token st) {
                std::vector<DataMessage> taken;
                while (auto m = sub->Pop(st)) {
                    // What waits behind it goes along, in order.
                    taken.clear();
                    taken.push_back(std::move(*m));
                    while (taken.size() < kGroupLimit) {
                        auto next = sub->TryPop();
                        if (!next) break;
                        taken.push_back(std::move(*next));
                    }
                    if (st.stop_requested()) {
                        loop->dropped(taken.size());
                        break;
                    }
                    std::vector<Data> group(taken.size());
                    for (size_t i = 0; i < taken.size(); ++i) group[i].message = &taken[i];
                    loop->handOver(std::move(group),
                                   [&](size_t i) { return MessageData(taken[i]); });
                }
            });
        });
        return;
    }

    auto job = c->AddFunc(fmt::format("@every {}s", interval), [loop] {
        auto list = loop->drain();
        std::vector<Data> group(1);
        group[0].list = &list;
        loop->handOver(std::move(group), [&](size_t) { return ListData(list); });
    });
    if (!job) {
        base::logger::Errorf("网关 {} 定时启动错误: {}", gatewayName, job.error().message);
        p->Evict(sub);
        return;
    }
    keep(ctx, false,
         [sub, loop, untilCancelled, sched = c, wall = clock_, id = *job](std::stop_token stop) {
             untilCancelled(stop, [&](std::stop_token st) {
                 while (auto m = sub->Pop(st)) {
                     int64_t time = (m->Time > 0 ? m->Time : base::clock::UnixMillis(*wall)) / 10;
                     std::lock_guard lock(loop->cacheMu);
                     for (auto& [tag, value] : m->Fields) {
                         loop->cache[m->Uid + "|" + tag] = RealTimeData{tag, m->Uid, time, value};
                     }
                 }
             });
             sched->Remove(id);
         });
}

Result<std::string> Engine::Template(const std::string& templateName,
                                     const std::string& templateText,
                                     const std::vector<RealTimeData>& data) {
    return Render(templateName, templateText, ListData(data));
}

Result<std::string> Engine::TemplateRealData(const std::string& templateName,
                                             const std::string& templateText,
                                             const DataMessage& data) {
    return Render(templateName, templateText, MessageData(data));
}

void Engine::Stop(std::chrono::milliseconds budget) {
    std::vector<Task> tasks;
    {
        std::lock_guard lock(tasksMu_);
        tasks.swap(tasks_);
    }
    for (auto& t : tasks) t.thread.request_stop();
    const auto deadline = std::chrono::steady_clock::now() + budget;
    for (auto& t : tasks) {
        if (t.done.wait_until(deadline) == std::future_status::ready) {
            t.thread.join();
        } else {
            // Busy in a call that does not return: it owns what it uses and
            // hands nothing more over once it returns.
            base::logger::Errorf("网关数据处理线程未在 {} ms 内结束", budget.count());
            t.thread.detach();
        }
    }
    c->Stop();
}

std::string Data::Text() const {
    if (message != nullptr) return EncodeDataMessage(*message);
    if (list != nullptr) return EncodeRealTimeData(*list);
    return text;
}

std::string EncodeDataMessage(const DataMessage& m) {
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
    return fmt::format("{{ModelID:{} NodeID:{} Fields:{} Uid:{} Time:{} InputMap:{}}}", m.ModelID,
                       m.NodeID, FormatJson(Json(m.Fields)), m.Uid, m.Time,
                       FormatJson(Json(m.InputMap)));
}

}  // namespace rowferry::forward
