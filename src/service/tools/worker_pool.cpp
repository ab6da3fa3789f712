/*
 * Worker threads and callers meet at one mutex-guarded queue: Submit adds at the back and signals
 * ready_, run takes from the front and signals room_.
 */
#include "service/tools/worker_pool.h"

namespace rowferry::service::tools {

WorkerPool::WorkerPool(size_t threads, size_t capacity) : capacity_(capacity) {
    for (size_t i = 0; i < threads; ++i) {
        threads_.emplace_back([this](std::stop_token stop) { run(stop); });
    }
}

WorkerPool::~WorkerPool() {
    for (auto& t : threads_) t.request_stop();
    threads_.clear();
}

void WorkerPool::Submit(std::function<void()> task) {
    std::unique_lock lock(m_);
    room_.wait(lock, [&] { return tasks_.size() < capacity_; });
    tasks_.push_back(std::move(task));
    ready_.notify_one();
}

void WorkerPool::run(std::stop_token stop) {
    while (true) {
        std::function<void()> task;
        {
            std::unique_lock lock(m_);
            // After a stop request the wait still gives true while tasks remain, so a worker
            // leaves only once the queue is empty.
            if (!ready_.wait(lock, stop, [&] { return !tasks_.empty(); })) return;
            task = std::move(tasks_.front());
            tasks_.pop_front();
        }
        room_.notify_one();
        task();
    }
}

}  // namespace rowferry::service::tools
