// The keyed worker pool of the broker deliveries and the report of what a
// broker consumer drops.
#include "broker/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/json/parse_json.h"
#include "base/metrics/metrics.h"
#include "support/eventually.h"
#include "support/log_capture.h"

namespace rowferry::broker {
namespace {

using namespace std::chrono_literals;
using rowferry::testing::Eventually;

// Checks how a pool runs tasks by key, and how the dropping of broker messages is counted and
// logged. Tasks of one key run in the order they were submitted, one at a time, while other keys
// can go on; a pool that is full, by number or by bytes, refuses at once. Several tests block a
// worker with a promise the test holds, so that a queue fills in a controlled way, and open it
// again before the pool is destroyed. Metrics and logs are shared by the process, so labels of
// their own or differences keep the tests apart.
TEST(WorkerPool, TasksOfOneKeyRunOneAtATimeInSubmissionOrder) {
    constexpr int kKeys = 16, kEach = 500;
    std::mutex m;
    std::map<std::string, std::vector<int>> seen;
    std::map<std::string, int> running;
    std::atomic<int> overlaps = 0, done = 0;
    {
        // Sixteen keys on four workers, so some have to share one. The capacity of 8000 is the
        // number of all tasks, so no submission is refused even if the keys are spread unevenly.
        WorkerPool pool("test order", 4, kKeys * kEach);
        for (int i = 0; i < kEach; ++i) {
            for (int k = 0; k < kKeys; ++k) {
                const std::string key = "data/U" + std::to_string(k);
                // The key and the number are copied, since the loop has moved on by the time the
                // task runs.
                ASSERT_TRUE(pool.Submit(key, [&, key, i] {
                    {
                        std::lock_guard lock(m);
                        if (++running[key] > 1) ++overlaps;
                    }
                    // Leaves the mutex free between start and end, so that a second task of the
                    // same key could enter and be noticed.
                    std::this_thread::yield();
                    std::lock_guard lock(m);
                    --running[key];
                    seen[key].push_back(i);
                    ++done;
                }));
            }
        }
        ASSERT_TRUE(Eventually([&] { return done == kKeys * kEach; }));
    }
    EXPECT_EQ(overlaps, 0);
    // The pool is gone by now and its workers with it, so the map is read without the mutex.
    for (const auto& [key, order] : seen) {
        ASSERT_EQ(order.size(), size_t{kEach}) << key;
        for (int i = 0; i < kEach; ++i) ASSERT_EQ(order[i], i) << key;
    }
}

TEST(WorkerPool, OtherKeysRunWhileOneKeyIsStuck) {
    std::promise<void> release;
    std::shared_future<void> gate = release.get_future().share();
    std::atomic<int> others = 0;
    // Declared after the counter and the gate, so it is destroyed first and no task outlives what
    // it refers to.
    WorkerPool pool("test parallel", 8, 100);
    ASSERT_TRUE(pool.Submit("stuck", [gate] { gate.wait(); }));
    // Fifty keys cannot all share the stuck key's worker.
    for (int k = 0; k < 50; ++k)
        ASSERT_TRUE(pool.Submit("key" + std::to_string(k), [&] { ++others; }));
    // Asks for some progress only: keys that share the stuck worker have to wait until the gate
    // opens.
    EXPECT_TRUE(Eventually([&] { return others > 0; }, 5s));
    release.set_value();
    EXPECT_TRUE(Eventually([&] { return others == 50; }, 5s));
}

TEST(WorkerPool, AFullQueueRefusesWithoutWaitingAndTheQueuedTasksStillRun) {
    std::promise<void> release, started;
    std::shared_future<void> gate = release.get_future().share();
    std::atomic<int> ran = 0;
    {
        WorkerPool pool("test full", 2, 3);
        ASSERT_TRUE(pool.Submit("k", [&, gate] {
            started.set_value();
            gate.wait();
        }));
        started.get_future().wait();  // the queue is empty again, its worker busy
        for (int i = 0; i < 3; ++i) EXPECT_TRUE(pool.Submit("k", [&] { ++ran; }));
        // The gate is still closed here, so a Submit that waited for room would hang the test.
        // With three tasks queued the fourth is refused.
        EXPECT_FALSE(pool.Submit("k", [&] { ++ran; }));
        release.set_value();
    }  // destruction runs what is queued
    // The three accepted tasks ran; the refused one was not kept for later.
    EXPECT_EQ(ran, 3);
}

TEST(WorkerPool, AThrowingTaskIsLoggedAndCountedAndTheWorkerGoesOn) {
    rowferry::testing::LogCapture log;
    auto& failures = base::metrics::GetCounter(base::metrics::kThreadFailures,
                                               {{base::metrics::kRoleLabel, "test throw"}});
    // The counter belongs to the whole process, so only the increase is checked.
    const auto before = failures.Value();
    std::atomic<bool> next = false;
    // One worker, so the second task can only run on the one that has just met the exception.
    WorkerPool pool("test throw", 1, 10);
    ASSERT_TRUE(pool.Submit("k", [] { throw std::runtime_error("boom"); }));
    ASSERT_TRUE(pool.Submit("k", [&] { next = true; }));
    EXPECT_TRUE(Eventually([&] { return next.load(); }, 5s));
    EXPECT_EQ(failures.Value(), before + 1);
    EXPECT_TRUE(log.WaitFor("thread test throw failed: boom"));
}

TEST(DropReport, CountsEveryDropAndWarnsAtMostOncePerSecondWithTheCount) {
    rowferry::testing::LogCapture log;
    DropReport drops("data.U-drop", 7);
    // Five drops in quick succession: the first is logged at once with a count of one, the other
    // four only reach the counter.
    for (int i = 0; i < 5; ++i) drops.Add();
    EXPECT_EQ(base::metrics::GetCounter(base::metrics::kBrokerDrops,
                                        {{base::metrics::kConsumerLabel, "data.U-drop"}})
                  .Value(),
              5u);
    EXPECT_EQ(log.Count("broker consumer data.U-drop dropped"), 1u);
    EXPECT_EQ(log.Count("broker consumer data.U-drop dropped 1 messages: its buffer of 7 is full"),
              1u);
    EXPECT_NE(
        base::metrics::RenderText().find("rowferry_broker_drops_total{consumer=\"data.U-drop\"} 5"),
        std::string::npos);
}

TEST(WorkerPool, TheByteBudgetRefusesWhatWouldPassItUntilTasksHaveRun) {
    std::promise<void> release;
    std::shared_future<void> gate = release.get_future().share();
    std::atomic<int> ran{0};
    // Two workers, up to 100 waiting tasks each, and ten bytes for the whole pool.
    WorkerPool pool("test bytes", 2, 100, 10);
    using Offered = WorkerPool::Offered;
    // The first task holds its worker, and its bytes, until the gate opens.
    ASSERT_EQ(pool.Offer("a", 6,
                         [&, gate] {
                             gate.wait();
                             ++ran;
                         }),
              Offered::Queued);
    EXPECT_EQ(pool.Offer("b", 4, [&] { ++ran; }), Offered::Queued) << "6 + 4 is the budget";
    EXPECT_EQ(pool.Offer("c", 1, [&] { ++ran; }), Offered::OverBudget) << "any other worker too";
    EXPECT_EQ(pool.Offer("a", 1, [&] { ++ran; }), Offered::OverBudget);
    release.set_value();
    ASSERT_TRUE(Eventually([&] { return ran == 2; }));
    // Given back once the tasks ran: a task larger than the budget fits an empty pool.
    ASSERT_TRUE(Eventually([&] { return pool.Offer("c", 0, [] {}) == Offered::Queued; }));
    EXPECT_EQ(pool.Offer("c", 50, [&] { ++ran; }), Offered::Queued);
    // The tasks of 6, 4 and 50 bytes make three; the refused ones never add to the count.
    EXPECT_TRUE(Eventually([&] { return ran == 3; }));
}

TEST(DropReport, ReportsFullBudgetsAndPayloadsOverTheJsonLimitApart) {
    rowferry::testing::LogCapture log;
    DropReport drops("data.U-bytes", 7, 1024);
    const auto oversized = [] {
        return base::metrics::GetCounter(base::metrics::kOversizedMessages,
                                         {{base::metrics::kConsumerLabel, "data.U-bytes"}})
            .Value();
    };
    const uint64_t before = oversized();
    // False means the payload may be handled, true that it has to be dropped and has been counted.
    // The limit itself, 33554432 bytes or 32 MiB, still passes.
    EXPECT_FALSE(drops.Oversized(base::json::kMaxJsonBytes)) << "at the limit it is taken";
    EXPECT_TRUE(drops.Oversized(base::json::kMaxJsonBytes + 1));
    EXPECT_TRUE(drops.Oversized(base::json::kMaxJsonBytes + 2));
    EXPECT_EQ(oversized(), before + 2);
    drops.AddOverBudget();
    drops.AddOverBudget();
    // The payloads over the JSON limit have a counter of their own, so only the two drops for lack
    // of budget appear here.
    EXPECT_EQ(base::metrics::GetCounter(base::metrics::kBrokerDrops,
                                        {{base::metrics::kConsumerLabel, "data.U-bytes"}})
                  .Value(),
              2u);
    EXPECT_EQ(log.Count("broker consumer data.U-bytes dropped 1 messages longer than the JSON "
                        "limit of 33554432 bytes"),
              1u);
    EXPECT_EQ(log.Count("broker consumer data.U-bytes dropped 1 messages: its buffer of 1024 "
                        "bytes is full"),
              1u);
    // Each kind of drop keeps its own limit on warnings; with a common one the message about the
    // JSON limit would have silenced the one about the buffer.
    EXPECT_EQ(log.Count("broker consumer data.U-bytes dropped"), 2u) << "once a second each";
}

}  // namespace
}  // namespace rowferry::broker
