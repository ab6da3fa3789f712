#include "forward/engine.h"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <unordered_set>
#include <utility>

#include "base/config/config.h"
#include "base/logger/logger.h"
#include "base/metrics/metrics.h"
#include "forward/go_text.h"
#include "template/template.h"

namespace rowferry::forward {

namespace {

// The longest a record's loop waits for more messages before it hands a
// group over.
constexpr int64_t kMaxGroupWaitMillis = 20;

// `forward.groupWait`, bounded to 0..kMaxGroupWaitMillis milliseconds.
std::chrono::milliseconds GroupWait() {
    return std::chrono::milliseconds(
        std::clamp<int64_t>(base::config::GetInt("forward.groupWait"), 0, kMaxGroupWaitMillis));
}

using records::DataMessage;
using records::RealTimeData;
using tmpl::Json;
namespace metrics = base::metrics;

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

bool Ended(const std::future<void>& done) {
    return done.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

}  // namespace

// One gateway record's data loop.
struct Engine::Loop {
    std::string name;
    // The uids whose messages the record takes.
    std::shared_ptr<const Accepted> accepts;
    GroupHandlerFunc handler;
    // Parsed once; a template that does not parse fails every hand-over.
    std::optional<Result<tmpl::Template>> tmpl;

    metrics::Counter* drops = nullptr;
    metrics::Counter* undecodable = nullptr;
    metrics::Counter* templateFailures = nullptr;
    metrics::Counter* batchDrops = nullptr;
    metrics::Throttle dropLines;
    metrics::Throttle undecodableLines;
    metrics::Throttle templateLines;
    metrics::Throttle batchLines;

    // Batch mode: the data points kept (all when empty), and how many values
    // at most.
    KeepsFunc keeps;
    size_t cacheLimit = 0;
    std::mutex cacheMu;  // guards cache and cached
    // The latest value of each kept data point, by asset uid, then data point.
    std::unordered_map<std::string, std::unordered_map<std::string, RealTimeData>> cache;
    size_t cached = 0;  // values in cache

    // Counts what this record dropped; a warning line at most once a second.
    void dropped(size_t n) {
        static metrics::Counter& hubDrops = metrics::GetCounter(metrics::kHubDrops);
        hubDrops.Inc(n);
        drops->Inc(n);
        if (uint64_t due = dropLines.Add(n)) {
            base::logger::Warnf("网关 {} 处理不及,丢弃数据 {} 条", name, due);
        }
    }

    // Counts a payload of the record's assets that could not be decoded; a
    // warning line at most once a second.
    void skipUndecodable(const std::string& why) {
        undecodable->Inc();
        if (uint64_t due = undecodableLines.Add()) {
            base::logger::Warnf("接收采集数据格式转换错误:{} (网关 {}, {} 次)", why, name, due);
        }
    }

    // Counts `n` items the template failed to render, `why` the last failure;
    // an error line at most once a second.
    void skipUnrendered(size_t n, const std::string& why) {
        templateFailures->Inc(n);
        if (uint64_t due = templateLines.Add(n)) {
            base::logger::Errorf("网关 {} 启动错误: {} ({} 次)", name, why, due);
        }
    }

    // Hands the group over; with a template, each item rendered from its
    // template data (`data` of its index) instead.
    void handOver(std::vector<Data> group, const std::function<Json(size_t)>& data) {
        if (tmpl) {
            if (!*tmpl) {
                skipUnrendered(group.size(), tmpl->error().message);
                return;
            }
            std::vector<Data> rendered;
            size_t failed = 0;
            std::string why;
            for (size_t i = 0; i < group.size(); ++i) {
                // Making the template's data may throw (out of memory): that
                // item fails, the others go on.
                const bool made = metrics::Guarded("gateway hand-over", [&] {
                    auto out = (*tmpl)->Execute(data(i));
                    if (!out) {
                        ++failed;
                        why = std::move(out.error().message);
                        return;
                    }
                    rendered.push_back(Data{std::move(*out)});
                });
                if (!made) {
                    ++failed;
                    why = "the template's data could not be made";
                }
            }
            if (failed > 0) skipUnrendered(failed, why);
            if (rendered.empty()) return;
            group = std::move(rendered);
        }
        // A write that throws loses this group only: the loop goes on.
        metrics::Guarded("gateway write", [&] { handler(group); });
    }

    // Keeps the values of the data points of `m` that the record maps, each
    // replacing the one before; what finds the cache full is counted, with a
    // warning line at most once a second.
    void keepLatest(const DataMessage& m, int64_t time) {
        size_t full = 0;
        {
            std::lock_guard lock(cacheMu);
            std::unordered_map<std::string, RealTimeData>* values = nullptr;
            for (const auto& [tag, value] : m.Fields) {
                if (keeps && !keeps(m.Uid, tag)) continue;
                if (values == nullptr) values = &cache[m.Uid];
                auto at = values->find(tag);
                if (at != values->end()) {
                    at->second.Time = time;
                    at->second.Value = value;
                } else if (cached < cacheLimit) {
                    values->emplace(tag, RealTimeData{tag, m.Uid, time, value});
                    ++cached;
                } else {
                    ++full;
                }
            }
            if (values != nullptr && values->empty()) cache.erase(m.Uid);
        }
        if (full == 0) return;
        batchDrops->Inc(full);
        if (uint64_t due = batchLines.Add(full)) {
            base::logger::Warnf("网关 {} 批量缓存已满,丢弃最新值 (上限 {} 个, {} 次)", name,
                                cacheLimit, due);
        }
    }

    std::vector<RealTimeData> drain() {
        std::unordered_map<std::string, std::unordered_map<std::string, RealTimeData>> taken;
        size_t n = 0;
        {
            std::lock_guard lock(cacheMu);
            taken.swap(cache);
            n = std::exchange(cached, 0);
        }
        std::vector<RealTimeData> list;
        list.reserve(n);
        // Each asset's values are let go once moved, so that the kept values
        // are not held twice.
        for (auto it = taken.begin(); it != taken.end(); it = taken.erase(it)) {
            for (auto& [tag, value] : it->second) list.push_back(std::move(value));
        }
        return list;
    }
};

// The loops of the live passes, for what reaches no queue: a loop is added
// when it starts and removed when its pass is cancelled, when the hub stops
// handing it messages.
class Engine::Loops {
  public:
    void Add(std::shared_ptr<Loop> loop) {
        std::lock_guard lock(mu_);
        loops_.push_back(std::move(loop));
    }
    void Remove(const Loop* loop) {
        std::lock_guard lock(mu_);
        std::erase_if(loops_, [&](const auto& l) { return l.get() == loop; });
    }
    // The loops that take the messages of `uid`.
    std::vector<std::shared_ptr<Loop>> Accepting(const std::string& uid) {
        std::vector<std::shared_ptr<Loop>> out;
        std::lock_guard lock(mu_);
        for (const auto& l : loops_) {
            if (l->accepts->uids.count(uid) > 0) out.push_back(l);
        }
        return out;
    }

  private:
    std::mutex mu_;  // guards loops_
    std::vector<std::shared_ptr<Loop>> loops_;
};

Engine::Engine(std::shared_ptr<platform::Client> platform, std::chrono::milliseconds timeout,
               size_t bufferLen, std::shared_ptr<base::clock::Clock> clock,
               std::shared_ptr<broker::DataSource> broker, EngineLimits limits)
    : platform_(std::move(platform)),
      limits_(limits),
      clock_(std::move(clock)),
      broker_(std::move(broker)),
      hub_(std::make_shared<forward::Publisher>(timeout, bufferLen, kParkLimit, clock_,
                                                limits.queueBytes)),
      scheduler_(std::make_shared<Scheduler>(clock_)),
      loops_(std::make_shared<Loops>()) {}

Engine::~Engine() {
    Stop();
}

std::unique_ptr<Engine> NewEngine(std::chrono::milliseconds timeout, size_t bufferLen) {
    EngineLimits limits;
    // A negative or zero bound would wrap or keep nothing: at least one.
    const auto atLeastOne = [](const char* key) {
        return static_cast<size_t>(std::max<int64_t>(1, base::config::GetInt(key)));
    };
    limits.batchValues = atLeastOne("forward.batchValues");
    limits.queueBytes = atLeastOne("forward.queueBytes");
    return std::make_unique<Engine>(platform::NewClient(), timeout, bufferLen,
                                    base::clock::System(), broker::ConfiguredDataSource(), limits);
}

Status Engine::FindRecords(const std::string& recordType, platform::Target result) {
    if (auto err = platform_->FindGatewayByType(recordType, result)) {
        return Fail("查询网关数据错误," + err->message);
    }
    return std::nullopt;
}

void Engine::reap() {
    std::lock_guard lock(tasksMu_);
    std::erase_if(tasks_, [](Task& t) {
        if (Ended(t.done) || (t.withdrawal && t.pass.stop_requested())) {
            t.thread.join();
            return true;
        }
        return false;
    });
}

std::shared_ptr<const Engine::Accepted> Engine::accepted(const std::vector<std::string>& uids) {
    size_t key = uids.size();
    for (const auto& uid : uids) key = key * 31 + std::hash<std::string>{}(uid);
    std::lock_guard lock(setsMu_);
    std::erase_if(sets_, [](const auto& entry) { return entry.second.expired(); });
    auto [first, last] = sets_.equal_range(key);
    for (auto it = first; it != last; ++it) {
        auto set = it->second.lock();
        if (set && set->uids.size() == uids.size() &&
            std::all_of(uids.begin(), uids.end(),
                        [&](const std::string& uid) { return set->uids.count(uid) > 0; })) {
            return set;
        }
    }
    auto set = std::make_shared<const Accepted>(uids);
    sets_.emplace(key, set);
    return set;
}

void Engine::keep(std::stop_token pass, bool withdrawal,
                  std::function<void(std::stop_token)> work) {
    reap();
    std::promise<void> ended;
    auto done = ended.get_future();
    std::jthread thread(
        [pass, ended = std::move(ended), work = std::move(work)](std::stop_token own) mutable {
            {
                std::stop_source either;
                std::stop_callback onPass(pass, [&] { either.request_stop(); });
                std::stop_callback onOwn(own, [&] { either.request_stop(); });
                metrics::Guarded("gateway loop", [&] { work(either.get_token()); });
            }
            ended.set_value();
        });
    std::lock_guard lock(tasksMu_);
    tasks_.push_back(Task{std::move(thread), std::move(pass), withdrawal, std::move(done)});
}

void Engine::deliver(const std::string& uid, const std::string& payload) {
    // Decoded once: every record that takes it reads this one message.
    auto m = std::make_shared<DataMessage>();
    if (auto err = records::DecodeDataMessage(payload, *m)) {
        // Decoded once for all records: each record that would have received
        // it counts it.
        auto accepting = loops_->Accepting(uid);
        for (const auto& loop : accepting) loop->skipUndecodable(err->message);
        if (accepting.empty()) {
            if (uint64_t due = unclaimedLines_.Add()) {
                base::logger::Warnf("接收采集数据格式转换错误:{} ({} 次)", err->message, due);
            }
        }
        return;
    }
    m->Uid = uid;
    if (base::logger::Enabled(base::logger::Level::Debug)) {
        base::logger::Debugf("{} 接收到的数据为: {}", m->Uid, FormatDataMessage(*m, true));
    }
    hub_->Publish(std::move(m));  // what a record cannot take it counts itself
}

Status Engine::Subscribe(std::stop_token pass, const std::vector<std::string>& uids) {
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
    keep(pass, true, [broker = broker_, made = std::move(made)](std::stop_token stop) {
        base::clock::SleepFor(stop, base::clock::Clock::Duration::max());
        for (auto& uid : made) {
            base::logger::Info("取消订阅,", uid);
            if (auto err = broker->Withdraw(uid)) {
                base::logger::Errorf("取消 {} 订阅错误:{}", uid, err->message);
            }
        }
    });
    return result;
}

void Engine::StartLoop(std::stop_token pass, const std::vector<std::string>& uids,
                       const std::string& recordName, const std::string& templateText,
                       const std::string& messageType, int64_t interval, GroupHandlerFunc handler,
                       const std::string& recordId, KeepsFunc keeps) {
    auto loop = std::make_shared<Loop>();
    loop->name = recordName;
    loop->accepts = accepted(uids);
    loop->handler = std::move(handler);
    if (!templateText.empty()) loop->tmpl = tmpl::Template::Parse(recordName, templateText);
    const metrics::Labels labels{
        {metrics::kGatewayLabel, recordId.empty() ? recordName : recordId}};
    loop->drops = &metrics::GetCounter(metrics::kRecordDrops, labels);
    loop->undecodable = &metrics::GetCounter(metrics::kUndecodableMessages, labels);
    loop->templateFailures = &metrics::GetCounter(metrics::kTemplateFailures, labels);
    loop->batchDrops = &metrics::GetCounter(metrics::kBatchDrops, labels);
    loop->keeps = std::move(keeps);
    loop->cacheLimit = limits_.batchValues;

    auto sub = hub_->SubscribeShared(
        SharedTopic(loop->accepts, &loop->accepts->filter),
        [raw = loop.get()](size_t n) { raw->dropped(n); },
        &metrics::GetGauge(metrics::kRecordQueue, labels));
    // Cancellation takes the subscription away on the cancelling thread, so
    // that no later message reaches this pass, and counts what it still held.
    auto evict = [hub = hub_, loops = loops_, sub, loop] {
        hub->Evict(sub);
        loops->Remove(loop.get());
        if (size_t left = sub->Discard()) loop->dropped(left);
    };
    auto untilCancelled = [pass, evict](std::stop_token stop, const auto& body) {
        std::stop_callback onPass(pass, evict);
        body(stop);
        evict();
    };

    if (messageType == "realData") {
        loops_->Add(loop);
        const std::chrono::milliseconds groupWait = GroupWait();
        keep(pass, false,
             [sub, loop, untilCancelled, groupWait,
              groupBytes = limits_.queueBytes](std::stop_token stop) {
                 untilCancelled(stop, [&](std::stop_token st) {
                     std::vector<Message> taken;
                     size_t bytes = 0;
                     size_t held = 0;
                     // Takes what waits in the queue (and behind it), in order,
                     // up to the group's bounds; false once they are reached.
                     auto takeWaiting = [&] {
                         while (taken.size() < kGroupLimit && held < groupBytes) {
                             auto next = sub->TryPop(&bytes);
                             if (!next) return true;
                             taken.push_back(std::move(next));
                             held += bytes;
                         }
                         return false;
                     };
                     while (auto m = sub->Pop(st, &bytes)) {
                         // A steady flow groups too: the loop sleeps the wait
                         // out once, rather than waking at each message, and
                         // what came meanwhile goes along.
                         taken.clear();
                         taken.push_back(std::move(m));
                         held = bytes;
                         if (takeWaiting() && groupWait.count() > 0 &&
                             base::clock::SleepFor(st, groupWait)) {
                             takeWaiting();
                         }
                         if (st.stop_requested()) {
                             loop->dropped(taken.size());
                             break;
                         }
                         std::vector<Data> group(taken.size());
                         for (size_t i = 0; i < taken.size(); ++i)
                             group[i].message = taken[i].get();
                         loop->handOver(std::move(group),
                                        [&](size_t i) { return MessageData(*taken[i]); });
                     }
                 });
             });
        return;
    }

    auto job = scheduler_->AddFunc(fmt::format("@every {}s", interval), [loop] {
        auto list = loop->drain();
        std::vector<Data> group(1);
        group[0].list = &list;
        loop->handOver(std::move(group), [&](size_t) { return ListData(list); });
    });
    if (!job) {
        base::logger::Errorf("网关 {} 定时启动错误: {}", recordName, job.error().message);
        hub_->Evict(sub);
        return;
    }
    loops_->Add(loop);
    keep(pass, false,
         [sub, loop, untilCancelled, scheduler = scheduler_, wall = clock_,
          id = *job](std::stop_token stop) {
             untilCancelled(stop, [&](std::stop_token st) {
                 while (auto m = sub->Pop(st)) {
                     int64_t time = (m->Time > 0 ? m->Time : base::clock::UnixMillis(*wall)) / 10;
                     // Handed over by reference: no function object is
                     // allocated per message.
                     auto keepOne = [&] { loop->keepLatest(*m, time); };
                     metrics::Guarded("gateway hand-over", std::ref(keepOne));
                 }
             });
             scheduler->Remove(id);
         });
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
    scheduler_->Stop();
}

}  // namespace rowferry::forward
