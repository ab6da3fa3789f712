#pragma once

#include <condition_variable>
#include <cstddef>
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
// `capacity` tasks. A task goes to the worker its key chooses (a hash of the
// key), so the tasks of one key run one at a time and in submission order
// while tasks of other keys run side by side. Submit never waits: a task that
// finds its worker's queue full is refused. Whatever a task throws is logged
// and counted under the pool's role (base::metrics::Guarded), and the worker goes
// on. Destruction runs the tasks still queued, then joins the threads.
class WorkerPool {
  public:
    WorkerPool(std::string role, size_t threads, size_t capacity);
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Queues `task` on the worker of `key`; false, and the task is dropped,
    // when that worker already holds `capacity` tasks.
    bool Submit(std::string_view key, std::function<void()> task);

  private:
    struct Worker {
        std::mutex mu;  // guards tasks
        std::condition_variable_any ready;
        std::deque<std::function<void()>> tasks;
        std::jthread thread;
    };
    void run(Worker& w, std::stop_token stop);

    const std::string role_;
    const size_t capacity_;
    std::vector<std::unique_ptr<Worker>> workers_;
};

// The messages a broker consumer dropped because its buffer was full: counted
// on /metrics under base::metrics::kBrokerDrops with the consumer's name, and
// reported by a warning line at most once per second with the count.
class DropReport {
  public:
    DropReport(std::string consumer, size_t capacity);
    void Add();

  private:
    const std::string consumer_;
    const size_t capacity_;
    base::metrics::Counter& counter_;
    base::metrics::Throttle throttle_;
};

}  // namespace rowferry::broker
