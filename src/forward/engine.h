#pragma once
// The forwarding engine: fetches the gateway records of one type from the
// platform, subscribes the realtime data of assets on the broker, decodes every
// message once and republishes it into a private in-process hub, and runs one
// data loop per gateway record that hands the record's data to its handler in
// groups: the messages waiting in the record's queue, or a batch of latest
// values per interval, decoded or rendered by the record's template.
//
// A pass of the owner is one std::stop_token: cancelling it ends that pass's
// loops, removes its tick jobs and withdraws its broker subscriptions. The
// withdrawal of one Subscribe call runs on one thread that walks its uids; a
// later Subscribe first waits for withdrawals of cancelled passes to finish, so
// a new pass never subscribes while the old one is still unsubscribing.
//
// Isolation: the hub parks a message that finds a record's queue full instead
// of holding the broker's thread, so a slow record delays and loses only its
// own messages (counted and reported per record). Cancellation takes a
// record's hub subscription away at once, on the cancelling thread: a message
// published afterwards can only reach the next pass, and what the old loop
// still had queued is counted as dropped, never written. A loop whose write
// hangs is not waited for by the next pass: it owns what it uses (shared
// pointers), notices the cancellation when the write returns, and is reaped
// when it has ended. Stop waits a bounded time for the loops.
//
// Error policy: a payload that cannot be decoded is skipped and counted against
// every record of the live passes that would have received it; a template that
// fails skips what it was to render, counted against its record. Each record
// reports either at most once a second, with the count since its last line.

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <span>
#include <stop_token>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/clock/clock.h"
#include "base/metrics/report.h"
#include "base/result.h"
#include "broker/data_source.h"
#include "forward/hub.h"
#include "forward/scheduler.h"
#include "platform/client.h"
#include "records/data_message.h"
#include "records/platform_data.h"

namespace rowferry::forward {

// One piece of data a record's loop hands over: a template's output, or,
// without a template, the decoded data itself (the engine decodes each message
// once).
struct Data {
    std::string text;                                          // a template's output
    const records::DataMessage* message = nullptr;             // a realtime message
    const std::vector<records::RealTimeData>* list = nullptr;  // a batch of latest values
};

// Receives what a loop hands over at once, in order: every realtime message
// waiting in the record's queue (at most kGroupLimit), or one batch.
using GroupHandlerFunc = std::function<void(std::span<const Data> group)>;

// Whether a batch record keeps data point `tagId` of asset `uid` until its
// tick: the points it maps. Empty: every point.
using KeepsFunc = std::function<bool(const std::string& uid, const std::string& tagId)>;

// The bounds of what the engine holds per record.
struct EngineLimits {
    // Latest values a batch record keeps until its tick.
    size_t batchValues = 1000000;
    // Bytes of the messages waiting in, and parked behind, one record's queue.
    size_t queueBytes = 16u << 20;
};

class Engine {
  public:
    // `broker` carries the realtime data; `clock` keeps the time of the batch
    // ticks, the hub's parking deadlines and of messages without one.
    Engine(std::shared_ptr<platform::Client> platform, std::chrono::milliseconds timeout,
           size_t bufferLen, std::shared_ptr<base::clock::Clock> clock = base::clock::System(),
           std::shared_ptr<broker::DataSource> broker = broker::ConfiguredDataSource(),
           EngineLimits limits = {});
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // Fills `result` with the platform's gateway records of `recordType`.
    Status FindRecords(const std::string& recordType, platform::Target result);

    // Subscribes the realtime data of each uid until `pass` is cancelled.
    // Returns once every subscription is made, or at the first failure.
    Status Subscribe(std::stop_token pass, const std::vector<std::string>& uids);

    // Starts the data loop of one gateway record, named `recordName`, over the
    // data of `uids`; returns at once. The loop runs until `pass` is cancelled.
    // What the record drops or skips is counted under the label `recordId`
    // (its name when empty). A batch record keeps the values that `keeps`
    // lets through.
    void StartLoop(std::stop_token pass, const std::vector<std::string>& uids,
                   const std::string& recordName, const std::string& templateText,
                   const std::string& messageType, int64_t interval, GroupHandlerFunc handler,
                   const std::string& recordId = {}, KeepsFunc keeps = nullptr);

    // "connected", or why the broker carries no data.
    std::string BrokerState() const { return broker_->State(); }

    // Stops every loop and the scheduler; waits at most about `budget` for
    // loops busy in a write, and leaves those still busy behind.
    void Stop(std::chrono::milliseconds budget = std::chrono::seconds(5));

  private:
    struct Loop;
    class Loops;
    void deliver(const std::string& uid, const std::string& payload);
    // Runs `work` on a thread of `pass` whose stop token is stopped by `pass`
    // and by Stop; `withdrawal` marks the threads a new pass waits for.
    void keep(std::stop_token pass, bool withdrawal, std::function<void(std::stop_token)> work);
    // Joins the ended threads, and the withdrawals of cancelled passes.
    void reap();
    // The uids a record takes, with the hub filter that lets their messages
    // through.
    struct Accepted {
        explicit Accepted(const std::vector<std::string>& list)
            : uids(list.begin(), list.end()),
              filter([this](const records::DataMessage& m) { return uids.count(m.Uid) > 0; }) {}
        Accepted(const Accepted&) = delete;
        Accepted& operator=(const Accepted&) = delete;

        const std::unordered_set<std::string> uids;
        const TopicFunc filter;  // reads `uids` of this object
    };
    // The Accepted of `uids`; records that accept the same uids (records of
    // one model) share one, so that a publication asks their filter once.
    std::shared_ptr<const Accepted> accepted(const std::vector<std::string>& uids);

    std::shared_ptr<platform::Client> platform_;
    const EngineLimits limits_;
    std::shared_ptr<base::clock::Clock> clock_;
    std::shared_ptr<broker::DataSource> broker_;
    std::shared_ptr<forward::Publisher> hub_;
    std::shared_ptr<Scheduler> scheduler_;
    // The loops of live passes, shared with the loops' threads.
    std::shared_ptr<Loops> loops_;
    // Undecodable payloads that no live loop would have received.
    base::metrics::Throttle unclaimedLines_;

    struct Task {
        std::jthread thread;
        std::stop_token pass;
        bool withdrawal = false;
        std::future<void> done;  // ready once the thread has ended
    };
    std::mutex tasksMu_;  // guards tasks_
    std::vector<Task> tasks_;
    std::mutex setsMu_;  // guards sets_
    // By a hash of the uids in order.
    std::unordered_multimap<size_t, std::weak_ptr<const Accepted>> sets_;
};

// An engine on the configured platform and broker, with the limits of the
// settings `forward.batchValues` and `forward.queueBytes`.
std::unique_ptr<Engine> NewEngine(std::chrono::milliseconds timeout, size_t bufferLen);

// How many messages may wait behind one record's full queue for its timeout:
// enough for the timeout of 100 ms at 80,000 messages a second, so that the
// timeout and the queue's byte budget, not the count, decide what a burst loses.
inline constexpr size_t kParkLimit = 8192;
// The most realtime messages handed over at once.
inline constexpr size_t kGroupLimit = 500;

}  // namespace rowferry::forward
