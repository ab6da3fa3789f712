#pragma once
// The gateway engine: fetches gateway records of one type from the platform,
// subscribes the realtime data of assets on the broker and republishes every
// message into a private in-process hub, and runs one data loop per gateway
// record that hands the record's data to a handler, one message at a time or as
// a batch of latest values per interval, raw JSON or rendered by a template.
//
// A pass of the owner is one std::stop_token: cancelling it ends that pass's
// loops, removes its tick jobs and withdraws its broker subscriptions. The
// withdrawal of one ReceiveMQ call runs on one thread that walks its uids; a
// later ReceiveMQ first waits for withdrawals of cancelled passes to finish, so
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
#include "base/result.h"
#include "broker/data_source.h"
#include "forward/hub.h"
#include "forward/scheduler.h"
#include "platform/client.h"
#include "records/data_message.h"
#include "records/platform_data.h"
#include "template/template.h"

namespace rowferry::forward {

// One piece of data a record's loop hands over: a template's output, or,
// without a template, the decoded data itself (the engine decodes each message
// once; its JSON text is made only when asked for).
struct Data {
    std::string text;                                          // a template's output
    const records::DataMessage* message = nullptr;             // a realtime message
    const std::vector<records::RealTimeData>* list = nullptr;  // a batch of latest values
    // The data as JSON text: the template's output, or the data encoded.
    std::string Text() const;
};

// Receives the data handed over: a JSON text or a template's output.
using DataHandlerFunc = std::function<void(const std::string& data)>;
// Receives what a loop hands over at once, in order: every realtime message
// waiting in the record's queue (at most kGroupLimit), or one batch.
using GroupHandlerFunc = std::function<void(std::span<const Data> group)>;

class Engine {
  public:
    // `broker` carries the realtime data; `clock` keeps the time of the batch
    // ticks, the hub's parking deadlines and of messages without one.
    Engine(std::shared_ptr<platform::Client> apiClient, std::chrono::milliseconds timeout,
           size_t bufferLen, std::shared_ptr<base::clock::Clock> clock = base::clock::System(),
           std::shared_ptr<broker::DataSource> broker = broker::ConfiguredDataSource());
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // Fills `result` with the platform's gateway records of `gatewayType`.
    Status FindGateway(const std::string& gatewayType, platform::Target result);

    // Subscribes the realtime data of each uid until `ctx` is cancelled. Returns
    // once every subscription is made, or at the first failure.
    Status ReceiveMQ(std::stop_token ctx, const std::vector<std::string>& uids);

    // Starts the data loop of one gateway record; returns at once. The loop runs
    // until `ctx` is cancelled. What the record drops is counted under the
    // label `recordId` (its name when empty).
    void GatewayReceiveData(std::stop_token ctx, const std::vector<std::string>& uids,
                            const std::string& gatewayName, const std::string& templateText,
                            const std::string& messageType, int64_t interval,
                            DataHandlerFunc handler, const std::string& recordId = {});
    // The same, handing over the decoded data in groups.
    void GatewayReceiveData(std::stop_token ctx, const std::vector<std::string>& uids,
                            const std::string& gatewayName, const std::string& templateText,
                            const std::string& messageType, int64_t interval,
                            GroupHandlerFunc handler, const std::string& recordId = {});

    // Renders a list of latest values / one realtime message through a template.
    static Result<std::string> Template(const std::string& templateName,
                                        const std::string& templateText,
                                        const std::vector<records::RealTimeData>& data);
    static Result<std::string> TemplateRealData(const std::string& templateName,
                                                const std::string& templateText,
                                                const records::DataMessage& data);

    // Stops every loop and the scheduler; waits at most about `budget` for
    // loops busy in a write, and leaves those still busy behind.
    void Stop(std::chrono::milliseconds budget = std::chrono::seconds(5));

    // The hub, for tests and metrics.
    forward::Publisher& Hub() { return *p; }

  private:
    struct Loop;
    void deliver(const std::string& uid, const std::string& payload);
    // Runs `work` on a thread of the pass `ctx` whose stop token is stopped by
    // `ctx` and by Stop; `withdrawal` marks the threads a new pass waits for.
    void keep(std::stop_token ctx, bool withdrawal, std::function<void(std::stop_token)> work);
    // Joins the ended threads, and the withdrawals of cancelled passes.
    void reap();
    // The set of `uids`; records that accept the same uids (records of one
    // model) share one.
    std::shared_ptr<const std::unordered_set<std::string>> accepted(
        const std::vector<std::string>& uids);

    std::shared_ptr<platform::Client> apiClient;
    std::shared_ptr<base::clock::Clock> clock_;
    std::shared_ptr<broker::DataSource> broker_;
    std::shared_ptr<forward::Publisher> p;
    std::shared_ptr<Scheduler> c;

    struct Task {
        std::jthread thread;
        std::stop_token ctx;
        bool withdrawal = false;
        std::future<void> done;  // ready once the thread has ended
    };
    std::mutex tasksMu_;  // guards tasks_
    std::vector<Task> tasks_;
    std::mutex setsMu_;  // guards sets_
    // By a hash of the uids in order.
    std::unordered_multimap<size_t, std::weak_ptr<const std::unordered_set<std::string>>> sets_;
};

std::unique_ptr<Engine> NewEngine(std::chrono::milliseconds timeout, size_t bufferLen);

// How many messages may wait behind one record's full queue for its timeout.
inline constexpr size_t kParkLimit = 2048;
// The most realtime messages handed over at once.
inline constexpr size_t kGroupLimit = 500;

// The realtime data message as JSON text, members in their declared order.
std::string EncodeDataMessage(const records::DataMessage& m);
// A list of latest values as JSON text.
std::string EncodeRealTimeData(const std::vector<records::RealTimeData>& list);
// The message as Go's %+v prints it: {ModelID:m NodeID:n Fields:map[t1:1] ...}.
std::string FormatDataMessage(const records::DataMessage& m);

}  // namespace rowferry::forward
