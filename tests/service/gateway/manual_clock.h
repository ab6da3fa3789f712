#pragma once
// A clock that tests move by hand; waits on it end when it is moved past their
// deadline.

#include <mutex>
#include <set>
#include <utility>

#include "service/gateway/scheduler.h"

namespace rowferry::service::gateway {

class ManualClock : public Clock {
  public:
    explicit ManualClock(TimePoint start) : now_(start) {}

    TimePoint Now() const override {
        std::lock_guard lock(mu_);
        return now_;
    }

    void Advance(std::chrono::nanoseconds d) {
        std::set<Waiter> waiters;
        {
            std::lock_guard lock(mu_);
            now_ += std::chrono::duration_cast<TimePoint::duration>(d);
            waiters = waiters_;
        }
        // Taking the waiter's mutex orders the notification after its check.
        for (const auto& [cv, m] : waiters) {
            { std::lock_guard wait(*m); }
            cv->notify_all();
        }
    }

    void WaitUntil(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock,
                   std::stop_token st, TimePoint deadline,
                   const std::function<bool()>& wake) override {
        Waiter w{&cv, lock.mutex()};
        {
            std::lock_guard g(mu_);
            waiters_.insert(w);
        }
        cv.wait(lock, st, [&] { return wake() || Now() >= deadline; });
        std::lock_guard g(mu_);
        waiters_.erase(w);
    }

  private:
    using Waiter = std::pair<std::condition_variable_any*, std::mutex*>;
    mutable std::mutex mu_;
    TimePoint now_;
    std::set<Waiter> waiters_;
};

}  // namespace rowferry::service::gateway
