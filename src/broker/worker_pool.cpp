#include "broker/worker_pool.h"

#include "base/logger/logger.h"

namespace rowferry::broker {

WorkerPool::WorkerPool(std::string role, size_t threads, size_t capacity)
    : role_(std::move(role)), capacity_(capacity) {
    for (size_t i = 0; i < threads; ++i) workers_.push_back(std::make_unique<Worker>());
    for (auto& w : workers_) {
        w->thread = std::jthread([this, &w = *w](std::stop_token stop) {
            base::metrics::Guarded(role_, [&] { run(w, stop); });
        });
    }
}

WorkerPool::~WorkerPool() {
    for (auto& w : workers_) w->thread.request_stop();
    for (auto& w : workers_) w->thread.join();
}

bool WorkerPool::Submit(std::string_view key, std::function<void()> task) {
    Worker& w = *workers_[std::hash<std::string_view>{}(key) % workers_.size()];
    {
        std::lock_guard lock(w.mu);
        if (w.tasks.size() >= capacity_) return false;
        w.tasks.push_back(std::move(task));
    }
    w.ready.notify_one();
    return true;
}

void WorkerPool::run(Worker& w, std::stop_token stop) {
    while (true) {
        std::function<void()> task;
        {
            std::unique_lock lock(w.mu);
            // Once stop is requested, the wait ends as soon as the queue is empty.
            if (!w.ready.wait(lock, stop, [&] { return !w.tasks.empty(); })) return;
            task = std::move(w.tasks.front());
            w.tasks.pop_front();
        }
        base::metrics::Guarded(role_, task);
    }
}

DropReport::DropReport(std::string consumer, size_t capacity)
    : consumer_(std::move(consumer)),
      capacity_(capacity),
      counter_(base::metrics::GetCounter(base::metrics::kBrokerDrops,
                                         {{base::metrics::kConsumerLabel, consumer_}})) {}

void DropReport::Add() {
    counter_.Inc();
    if (uint64_t n = throttle_.Add()) {
        base::logger::Warnf("broker consumer {} dropped {} messages: its buffer of {} is full",
                            consumer_, n, capacity_);
    }
}

}  // namespace rowferry::broker
