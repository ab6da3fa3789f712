#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/metrics/metrics.h"
#include "base/metrics/report.h"

namespace rowferry::broker {

// A fixed set of threads, each with a queue of its own that holds at most
// `capacity` tasks; the tasks of all queues together hold at most `maxBytes`
// (each task is offered with the size of what it carries). A task goes to the
// worker its key chooses (a hash of the key), so the tasks of one key run one
// at a time and in submission order while tasks of other keys run side by
// side. Submit never waits: a task that finds its worker's queue full, or the
// byte budget spent, is refused. Whatever a task throws is logged
// and counted under the pool's role (base::metrics::Guarded), and the worker goes
// on. Destruction runs the tasks still queued, then joins the threads.
class WorkerPool {
  public:
    WorkerPool(std::string role, size_t threads, size_t capacity, size_t maxBytes = SIZE_MAX);
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Queues `task` on the worker of `key`; false, and the task is dropped,
    // when that worker already holds `capacity` tasks.
    bool Submit(std::string_view key, std::function<void()> task);

    enum class Offered { Queued, Full, OverBudget };
    // Queues `task`, which holds `bytes` until it has run, on the worker of
    // `key`; refused when that worker is full or the bytes would pass the
    // pool's budget (a task always fits an empty pool).
    Offered Offer(std::string_view key, size_t bytes, std::function<void()> task);

  private:
    struct Task {
        std::function<void()> run;
        size_t bytes = 0;
    };
    struct Worker {
        std::mutex mu;  // guards tasks
        std::condition_variable_any ready;
        std::deque<Task> tasks;
        std::jthread thread;
    };
    void run(Worker& w, std::stop_token stop);

    const std::string role_;
    const size_t capacity_;
    const size_t maxBytes_;
    std::atomic<size_t> bytes_{0};  // of the tasks queued or running
    std::vector<std::unique_ptr<Worker>> workers_;
};

// The messages a broker consumer dropped: because its buffer was full, by
// count or by bytes (counted on /metrics under base::metrics::kBrokerDrops),
// or before they were queued, because they were longer than the JSON limit
// (under base::metrics::kOversizedMessages); each counted with the consumer's
// name and reported by a warning line at most once per second with the count.
class DropReport {
  public:
    DropReport(std::string consumer, size_t capacity, size_t maxBytes = SIZE_MAX);
    // A message dropped because the buffer held `capacity` messages.
    void Add();
    // A message dropped because the buffer held `maxBytes`.
    void AddOverBudget();
    // Whether a payload of `bytes` is longer than the JSON limit, so that no
    // decoder would take it: then it is counted and reported, and the caller
    // drops it before queueing it. Every consumer of broker data asks this
    // first.
    bool Oversized(size_t bytes);

  private:
    const std::string consumer_;
    const size_t capacity_;
    const size_t maxBytes_;
    base::metrics::Counter& counter_;
    base::metrics::Counter& oversized_;
    base::metrics::Throttle throttle_;
    base::metrics::Throttle budgetThrottle_;
    base::metrics::Throttle oversizedThrottle_;
};

}  // namespace rowferry::broker
