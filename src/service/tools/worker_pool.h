#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

namespace rowferry::service::tools {

// A fixed set of threads running queued tasks in submission order. Submit
// waits while `capacity` tasks are queued. Destruction runs the tasks still
// queued, then joins the threads. A task's exception is logged nowhere: tasks
// catch what they throw.
class WorkerPool {
  public:
    WorkerPool(size_t threads, size_t capacity);
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    void Submit(std::function<void()> task);

  private:
    void run(std::stop_token stop);

    const size_t capacity_;
    std::mutex m_;  // guards tasks_
    std::condition_variable_any ready_;
    std::condition_variable_any room_;
    std::deque<std::function<void()>> tasks_;
    std::vector<std::jthread> threads_;
};

}  // namespace rowferry::service::tools
