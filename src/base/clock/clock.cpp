/*
 * Supplies the system clock, plus sleeps and Unix times that work on any Clock. A sleep is a wait
 * whose condition is never true, on a mutex and condition variable local to the call, so a
 * deadline or a stop request has to end it. It goes through the virtual WaitUntil, which lets a
 * clock moved by hand drive it too.
 */
#include "base/clock/clock.h"

namespace rowferry::base::clock {
namespace {

class SystemClock final : public Clock {
  public:
    WallTime Now() const override { return std::chrono::system_clock::now(); }
    SteadyTime Steady() const override { return std::chrono::steady_clock::now(); }
    bool WaitUntil(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock,
                   std::stop_token st, WallTime deadline, const Wake& wake) override {
        // The wait takes the stop token itself, so a stop request wakes it without a notification
        // on `cv`.
        return cv.wait_until(lock, st, deadline, wake);
    }
    bool WaitUntil(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock,
                   std::stop_token st, SteadyTime deadline, const Wake& wake) override {
        return cv.wait_until(lock, st, deadline, wake);
    }
};

template <typename Unit>
int64_t Since1970(const Clock& clock) {
    // The cast drops the fraction: 1999 ms after the epoch is 1 second.
    return std::chrono::duration_cast<Unit>(clock.Now().time_since_epoch()).count();
}

}  // namespace

bool Clock::SleepUntil(std::stop_token st, SteadyTime deadline) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    WaitUntil(cv, lock, st, deadline, [] { return false; });
    // The token decides the result, as the wait returns false either way.
    return !st.stop_requested();
}

bool Clock::SleepFor(std::stop_token st, Duration d) {
    return SleepUntil(std::move(st), Steady() + d);
}

std::shared_ptr<Clock> System() {
    static const auto clock = std::make_shared<SystemClock>();
    return clock;
}

bool SleepFor(std::stop_token stop, Clock::Duration d, Clock& clock) {
    // Read once, so that the overflow test and the sum below agree.
    const auto now = clock.Steady();
    // The farthest deadline there is, rather than one that overflows.
    const auto deadline = d >= Clock::SteadyTime::max() - now ? Clock::SteadyTime::max() : now + d;
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    clock.WaitUntil(cv, lock, stop, deadline, [] { return false; });
    return !stop.stop_requested();
}

int64_t UnixSeconds(const Clock& clock) {
    return Since1970<std::chrono::seconds>(clock);
}

int64_t UnixMillis(const Clock& clock) {
    return Since1970<std::chrono::milliseconds>(clock);
}

}  // namespace rowferry::base::clock
