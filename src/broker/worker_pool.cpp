/*
 * Runs queued tasks on a fixed set of threads and counts the messages that consumers drop. A task
 * enters through Offer, which picks the worker by hash and reserves the task's bytes, and leaves
 * through run, which executes it and returns the bytes. Each queue has its own mutex, while the
 * byte count is one atomic shared by all workers. At least one thread is needed, since Offer takes
 * the hash modulo their number.
 */
#include "broker/worker_pool.h"

#include "base/json/parse_json.h"
#include "base/logger/logger.h"

namespace rowferry::broker {

WorkerPool::WorkerPool(std::string role, size_t threads, size_t capacity, size_t maxBytes)
    : role_(std::move(role)), capacity_(capacity), maxBytes_(maxBytes) {
    for (size_t i = 0; i < threads; ++i) workers_.push_back(std::make_unique<Worker>());
    for (auto& w : workers_) {
        w->thread = std::jthread([this, &w = *w](std::stop_token stop) {
            base::metrics::Guarded(role_, [&] { run(w, stop); });
        });
    }
}

WorkerPool::~WorkerPool() {
    // Every worker is told to stop before the first join, so the queues drain side by side, not
    // one after another.
    for (auto& w : workers_) w->thread.request_stop();
    for (auto& w : workers_) w->thread.join();
}

bool WorkerPool::Submit(std::string_view key, std::function<void()> task) {
    return Offer(key, 0, std::move(task)) == Offered::Queued;
}

WorkerPool::Offered WorkerPool::Offer(std::string_view key, size_t bytes,
                                      std::function<void()> task) {
    Worker& w = *workers_[std::hash<std::string_view>{}(key) % workers_.size()];
    {
        std::lock_guard lock(w.mu);
        // Checked before any bytes are reserved, so this refusal has nothing to give back. The
        // running task has already left the queue and does not count.
        if (w.tasks.size() >= capacity_) return Offered::Full;
        // Reserved before it is queued; the worker gives it back once the task has run.
        size_t held = bytes_.load();
        do {
            // With a budget of 100 and 70 held, 30 bytes fit and 31 are refused. An empty pool
            // takes even 150; then held > maxBytes_ refuses everything and keeps the subtraction
            // from wrapping. Workers share bytes_ but not a mutex, so a failed exchange reloads
            // `held` and the test is repeated.
            if (held != 0 && (held > maxBytes_ || bytes > maxBytes_ - held)) {
                return Offered::OverBudget;
            }
        } while (!bytes_.compare_exchange_weak(held, held + bytes));
        w.tasks.push_back(Task{std::move(task), bytes});
    }
    w.ready.notify_one();
    return Offered::Queued;
}

void WorkerPool::run(Worker& w, std::stop_token stop) {
    while (true) {
        Task task;
        {
            std::unique_lock lock(w.mu);
            // Once stop is requested, the wait ends as soon as the queue is empty.
            if (!w.ready.wait(lock, stop, [&] { return !w.tasks.empty(); })) return;
            task = std::move(w.tasks.front());
            w.tasks.pop_front();
        }
        // Run without the lock, so a long task does not block Offer on this worker.
        base::metrics::Guarded(role_, task.run);
        task.run = nullptr;  // what it carried is freed before its bytes are given back
        bytes_ -= task.bytes;
    }
}

DropReport::DropReport(std::string consumer, size_t capacity, size_t maxBytes)
    : consumer_(std::move(consumer)),
      capacity_(capacity),
      maxBytes_(maxBytes),
      counter_(base::metrics::GetCounter(base::metrics::kBrokerDrops,
                                         {{base::metrics::kConsumerLabel, consumer_}})),
      oversized_(base::metrics::GetCounter(base::metrics::kOversizedMessages,
                                           {{base::metrics::kConsumerLabel, consumer_}})) {}

void DropReport::AddOverBudget() {
    counter_.Inc();
    // Zero means no line is due yet. The budget has its own throttle, so these drops are not
    // reported as a full message count.
    if (uint64_t n = budgetThrottle_.Add()) {
        base::logger::Warnf(
            "broker consumer {} dropped {} messages: its buffer of {} bytes is full", consumer_, n,
            maxBytes_);
    }
}

bool DropReport::Oversized(size_t bytes) {
    // A payload of exactly the limit passes.
    if (bytes <= base::json::kMaxJsonBytes) return false;
    oversized_.Inc();
    if (uint64_t n = oversizedThrottle_.Add()) {
        base::logger::Warnf(
            "broker consumer {} dropped {} messages longer than the JSON limit of {} bytes",
            consumer_, n, base::json::kMaxJsonBytes);
    }
    return true;
}

void DropReport::Add() {
    counter_.Inc();
    if (uint64_t n = throttle_.Add()) {
        base::logger::Warnf("broker consumer {} dropped {} messages: its buffer of {} is full",
                            consumer_, n, capacity_);
    }
}

}  // namespace rowferry::broker
