// The clock's sleep: it ends at its deadline, or early when stop is requested.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <stop_token>

#include "base/clock/clock.h"
#include "base/clock/manual_clock.h"

namespace rowferry::base::clock {
namespace {

using namespace std::chrono_literals;

// The deadline is fixed before the thread starts, so the outcome does not depend on whether the
// sleep or the first Advance runs first. After 4 of the 5 seconds the sleep must still be waiting.
TEST(Sleep, EndsWhenTheClockReachesTheDeadline) {
    ManualClock clock(Clock::WallTime(std::chrono::seconds(1000)));
    const auto deadline = clock.Steady() + 5s;
    std::stop_source stop;
    auto slept = std::async(std::launch::async,
                            [&] { return clock.SleepUntil(stop.get_token(), deadline); });
    clock.Advance(4s);
    EXPECT_EQ(slept.wait_for(0s), std::future_status::timeout);
    clock.Advance(1s);
    EXPECT_TRUE(slept.get());
}

// Nobody advances this clock, so the hour cannot pass and only the stop request can end the sleep,
// which then returns false.
TEST(Sleep, EndsEarlyWhenStopIsRequested) {
    ManualClock clock(Clock::WallTime(std::chrono::seconds(1000)));
    std::stop_source stop;
    auto slept =
        std::async(std::launch::async, [&] { return clock.SleepFor(stop.get_token(), 1h); });
    stop.request_stop();
    EXPECT_FALSE(slept.get());
}

// Uses the real clock, so each case must return without waiting: a due deadline gives true, a stop
// already requested gives false.
TEST(Sleep, OnTheSystemClockEndsAtOnceWhenDueOrStopped) {
    auto clock = System();
    EXPECT_TRUE(clock->SleepFor({}, 0s));
    EXPECT_TRUE(clock->SleepUntil({}, clock->Steady() - 1s));
    std::stop_source stop;
    stop.request_stop();
    EXPECT_FALSE(clock->SleepFor(stop.get_token(), 1h));
}

}  // namespace
}  // namespace rowferry::base::clock
