#pragma once
// The kit's one clock. It offers wall time, for what is dated (schedules,
// timestamps of data, the platform token's life), and a monotonic reading, for
// time-outs, with a wait on a condition that ends at a deadline of either, and
// a sleep that a stop request ends early.
// Everything that keeps time takes a Clock and uses System() unless told
// otherwise; tests hand in a ManualClock (manual_clock.h) and move it by hand.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>

namespace rowferry::base::clock {

class Clock {
  public:
    using WallTime = std::chrono::system_clock::time_point;
    using SteadyTime = std::chrono::steady_clock::time_point;
    using Duration = std::chrono::steady_clock::duration;
    using Wake = std::function<bool()>;

    virtual ~Clock() = default;
    // The present wall time.
    virtual WallTime Now() const = 0;
    // The present monotonic reading.
    virtual SteadyTime Steady() const = 0;
    // Waits on `cv` (with `lock` held) until `wake` is true, the clock reaches
    // `deadline`, or stop is requested; returns `wake()`.
    virtual bool WaitUntil(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock,
                           std::stop_token st, WallTime deadline, const Wake& wake) = 0;
    virtual bool WaitUntil(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock,
                           std::stop_token st, SteadyTime deadline, const Wake& wake) = 0;

    // Sleeps until the clock reaches `deadline`, or `d` from now, unless stop
    // is requested first; returns false when it was.
    bool SleepUntil(std::stop_token st, SteadyTime deadline);
    bool SleepFor(std::stop_token st, Duration d);
};

// The system's clocks: system_clock for wall time, steady_clock for readings.
std::shared_ptr<Clock> System();

// Sleeps on `clock` (the system's by default) for `d`, or until `stop` is
// requested if that comes first; true when the whole of `d` passed. With
// Clock::Duration::max() it waits for `stop` alone.
bool SleepFor(std::stop_token stop, Clock::Duration d, Clock& clock = *System());

// Whole seconds and milliseconds of the clock's wall time since 1970-01-01 UTC.
int64_t UnixSeconds(const Clock& clock);
int64_t UnixMillis(const Clock& clock);

}  // namespace rowferry::base::clock
