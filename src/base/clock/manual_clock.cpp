/*
 * Keeps one elapsed time, from which both the wall time and the monotonic reading are derived. A
 * wait enters its condition variable and mutex in waiters_, and Advance adds to the elapsed time
 * and then notifies the entries, so that each wait reads the clock again.
 */
#include "base/clock/manual_clock.h"

namespace rowferry::base::clock {

Clock::WallTime ManualClock::Now() const {
    std::lock_guard lock(mu_);
    return start_ + std::chrono::duration_cast<WallTime::duration>(elapsed_);
}

Clock::SteadyTime ManualClock::Steady() const {
    std::lock_guard lock(mu_);
    return SteadyTime(elapsed_);
}

void ManualClock::Advance(std::chrono::nanoseconds d) {
    std::multiset<Waiter> waiters;
    {
        // mu_ is released before a waiter's mutex is taken. A wait locks them the other way round,
        // its own mutex first and then mu_ to read the clock, so holding both here could deadlock.
        std::lock_guard lock(mu_);
        elapsed_ += std::chrono::duration_cast<Duration>(d);
        waiters = waiters_;
    }
    // Taking the waiter's mutex orders the notification after its check.
    for (const auto& [cv, m] : waiters) {
        { std::lock_guard wait(*m); }
        cv->notify_all();
    }
}

bool ManualClock::wait(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock,
                       std::stop_token st, const Wake& wake, const std::function<bool()>& reached) {
    Waiter w{&cv, lock.mutex()};
    {
        std::lock_guard g(mu_);
        waiters_.insert(w);
    }
    cv.wait(lock, st, [&] { return wake() || reached(); });
    std::lock_guard g(mu_);
    // Erasing by iterator removes one entry; erasing by value would also drop other waits on the
    // same pair.
    waiters_.erase(waiters_.find(w));
    return wake();
}

bool ManualClock::WaitUntil(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock,
                            std::stop_token st, WallTime deadline, const Wake& wake) {
    return wait(cv, lock, st, wake, [&] { return Now() >= deadline; });
}

bool ManualClock::WaitUntil(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock,
                            std::stop_token st, SteadyTime deadline, const Wake& wake) {
    return wait(cv, lock, st, wake, [&] { return Steady() >= deadline; });
}

}  // namespace rowferry::base::clock
