#pragma once
// Items that callbacks on other threads hand in, with a wait on their count.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace rowferry::testing {

template <typename T>
class Collector {
  public:
    void Add(T item) {
        std::lock_guard lock(m_);
        items_.push_back(std::move(item));
        cv_.notify_all();
    }
    // True once at least `n` items arrived within `deadline`.
    bool WaitCount(size_t n, std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
        std::unique_lock lock(m_);
        return cv_.wait_for(lock, deadline, [&] { return items_.size() >= n; });
    }
    std::vector<T> Items() {
        std::lock_guard lock(m_);
        return items_;
    }
    size_t Size() {
        std::lock_guard lock(m_);
        return items_.size();
    }

  private:
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<T> items_;
};

}  // namespace rowferry::testing
