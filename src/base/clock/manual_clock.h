#pragma once
// A clock that tests move by hand. Wall time and the monotonic reading move
// together; waits end when the clock is moved past their deadline.

#include <mutex>
#include <set>
#include <utility>

#include "base/clock/clock.h"

namespace rowferry::base::clock {

class ManualClock final : public Clock {
  public:
    // Starts at the wall time `start`; the monotonic reading starts at its epoch.
    explicit ManualClock(WallTime start) : start_(start) {}

    WallTime Now() const override;
    SteadyTime Steady() const override;
    // Moves the clock on by `d` and wakes the waits.
    void Advance(std::chrono::nanoseconds d);

    bool WaitUntil(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock,
                   std::stop_token st, WallTime deadline, const Wake& wake) override;
    bool WaitUntil(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock,
                   std::stop_token st, SteadyTime deadline, const Wake& wake) override;

  private:
    using Waiter = std::pair<std::condition_variable_any*, std::mutex*>;
    // Waits until `wake` or `reached` is true, or stop is requested.
    bool wait(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock,
              std::stop_token st, const Wake& wake, const std::function<bool()>& reached);

    const WallTime start_;
    mutable std::mutex mu_;  // guards elapsed_ and waiters_
    Duration elapsed_{0};
    std::multiset<Waiter> waiters_;
};

}  // namespace rowferry::base::clock
