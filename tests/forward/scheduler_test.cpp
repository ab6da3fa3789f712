/*
 * Checks when scheduled jobs run, mostly by moving a manual clock instead of sleeping. Jobs run on
 * other threads than the test, so a test advances the clock, waits on a condition variable until
 * the expected run has shown up, and then advances further. Skipping that wait would let a run see
 * a later time than the one it was due at. Recorder notes the times of runs, while Gate holds runs
 * open so that overlap and removal can be observed. The last timing test uses the real clock.
 */
#include "forward/scheduler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "base/clock/manual_clock.h"

namespace rowferry::forward {
namespace {

using namespace std::chrono_literals;
using base::clock::Clock;
using base::clock::ManualClock;
using TimePoint = Clock::WallTime;

// 1000.5 s after the epoch: registration falls in the middle of a second.
const TimePoint kStart = TimePoint(1000s) + 500ms;

// Waits until `done` holds, at most 10 s.
template <typename F>
bool WaitFor(std::mutex& mu, std::condition_variable& cv, F done) {
    // The condition is evaluated with mu held, so it must not lock mu itself. After the time limit
    // the result is false, which makes a missing run fail the test instead of hanging it.
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, done);
}

// Records the clock's time at each run of a job.
struct Recorder {
    // Only a reference to the clock is kept, so the clock has to outlive the recorder.
    explicit Recorder(const Clock& c) : clock(c) {}
    std::function<void()> Job() {
        // The job captures this recorder by pointer. The time is read under the lock, so the
        // entries stand in the order the runs took it.
        return [this] {
            std::lock_guard lock(mu);
            times.push_back(clock.Now());
            cv.notify_all();
        };
    }
    bool WaitRuns(size_t n) {
        return WaitFor(mu, cv, [&] { return times.size() >= n; });
    }
    size_t Runs() {
        std::lock_guard lock(mu);
        return times.size();
    }
    const Clock& clock;
    std::mutex mu;
    std::condition_variable cv;
    std::vector<TimePoint> times;
};

// Moves `clock` in steps of `step` up to `to`.
void AdvanceTo(ManualClock& clock, TimePoint to, std::chrono::milliseconds step = 250ms) {
    while (clock.Now() + step <= to) clock.Advance(step);
    // Covers what is left when the distance is not a multiple of step. From 1000.5 s to 1002 s six
    // steps of 250 ms fit exactly, and this call advances by zero.
    clock.Advance(to - clock.Now());
}

TEST(Scheduler, RunsAtWholeSecondsOneIntervalAfterRegistrationAndEveryIntervalAfter) {
    auto clock = std::make_shared<ManualClock>(kStart);
    Scheduler s(clock);
    Recorder r(*clock);
    ASSERT_TRUE(s.AddFunc("@every 2s", r.Job()).ok());
    // Registration at 1000.5 s plus 2 s is 1002.5 s, and the run comes at the whole second, 1002
    // s. The next ones follow at 1004 s and 1006 s.
    for (int k = 1; k <= 3; ++k) {
        AdvanceTo(*clock, TimePoint(1000s + 2s * k));
        ASSERT_TRUE(r.WaitRuns(k)) << "run " << k;
    }
    std::lock_guard lock(r.mu);
    EXPECT_EQ(r.times,
              (std::vector<TimePoint>{TimePoint(1002s), TimePoint(1004s), TimePoint(1006s)}));
}

TEST(Scheduler, IntervalsBelowOneSecondRunEverySecond) {
    // Zero, 300 ms and a negative interval are raised to one second, and 1500 ms loses its
    // fraction, so all four give runs at 1001 s and 1002 s.
    for (const char* schedule : {"@every 0s", "@every 300ms", "@every -5s", "@every 1500ms"}) {
        auto clock = std::make_shared<ManualClock>(kStart);
        Scheduler s(clock);
        Recorder r(*clock);
        ASSERT_TRUE(s.AddFunc(schedule, r.Job()).ok()) << schedule;
        AdvanceTo(*clock, TimePoint(1001s));
        ASSERT_TRUE(r.WaitRuns(1)) << schedule;
        AdvanceTo(*clock, TimePoint(1002s));
        ASSERT_TRUE(r.WaitRuns(2)) << schedule;
        std::lock_guard lock(r.mu);
        EXPECT_EQ(r.times, (std::vector<TimePoint>{TimePoint(1001s), TimePoint(1002s)}))
            << schedule;
    }
}

TEST(Scheduler, RejectsSchedulesItCannotRead) {
    Scheduler s;
    // In turn: no duration, a number without a unit, a unit without a number, a cron expression,
    // and no text at all.
    for (const char* schedule : {"@every", "@every 5", "@every xs", "*/5 * * * * *", ""}) {
        auto r = s.AddFunc(schedule, [] {});
        EXPECT_FALSE(r.ok()) << schedule;
    }
    auto bad = s.AddFunc("@every xs", [] {});
    ASSERT_FALSE(bad.ok());
    // The message quotes the whole schedule first and then just the duration part that could not
    // be parsed.
    EXPECT_EQ(bad.error().message,
              "failed to parse duration @every xs: time: invalid duration \"xs\"");
}

// A job whose runs block until the test lets them go.
struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    int started = 0;
    int active = 0;
    int maxActive = 0;
    // Counts permits, not runs that ended: run number n goes on once released has reached n, so a
    // Release that comes before its run starts is not lost.
    int released = 0;
    std::function<void()> Job() {
        return [this] {
            std::unique_lock lock(mu);
            int me = ++started;
            // Updated under the lock at each start, so two runs inside the job at once would leave
            // 2 here for good.
            maxActive = std::max(maxActive, ++active);
            cv.notify_all();
            // Waiting gives up mu, so a second run could enter and be counted. Holding the lock
            // instead would hide an overlap.
            cv.wait(lock, [&] { return released >= me; });
            --active;
            cv.notify_all();
        };
    }
    bool WaitStarted(int n) {
        return WaitFor(mu, cv, [&] { return started >= n; });
    }
    void Release() {
        std::lock_guard lock(mu);
        ++released;
        cv.notify_all();
    }
};

// The clock moves on while the first run is blocked, which gives the scheduler the chance to start
// a second one beside it.
TEST(Scheduler, RunsOfASlowJobNeverOverlap) {
    auto clock = std::make_shared<ManualClock>(kStart);
    Scheduler s(clock);
    Gate g;
    ASSERT_TRUE(s.AddFunc("@every 1s", g.Job()).ok());
    AdvanceTo(*clock, TimePoint(1001s));
    ASSERT_TRUE(g.WaitStarted(1));
    // Three more runs come due while the first is busy; they wait for it.
    AdvanceTo(*clock, TimePoint(1004s));
    g.Release();
    ASSERT_TRUE(g.WaitStarted(2));
    g.Release();
    AdvanceTo(*clock, TimePoint(1005s));
    ASSERT_TRUE(g.WaitStarted(3));
    g.Release();
    s.Stop();
    std::lock_guard lock(g.mu);
    // A maximum of 1 proves that runs did not overlap, and zero active runs after Stop shows that
    // none was left halfway.
    EXPECT_EQ(g.maxActive, 1);
    EXPECT_EQ(g.active, 0);
}

TEST(Scheduler, JobsRunInParallel) {
    auto clock = std::make_shared<ManualClock>(kStart);
    Scheduler s(clock);
    // Each job waits until both have started: they finish only when run side by side.
    std::mutex mu;
    std::condition_variable cv;
    int started = 0;
    std::atomic<int> together = 0;
    auto job = [&] {
        std::unique_lock lock(mu);
        ++started;
        cv.notify_all();
        // If the jobs ran one after the other, the first would time out with started at 1 and not
        // count; the second would then see 2 and leave together at 1.
        if (cv.wait_for(lock, 10s, [&] { return started >= 2; })) ++together;
    };
    ASSERT_TRUE(s.AddFunc("@every 3s", job).ok());
    ASSERT_TRUE(s.AddFunc("@every 3s", job).ok());
    AdvanceTo(*clock, TimePoint(1003s));
    {
        // Both jobs must have started before Stop is called, since a job not yet started might
        // otherwise be missed.
        std::unique_lock lock(mu);
        ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return started >= 2; }));
    }
    s.Stop();
    // Read after Stop, so the result relies on Stop waiting for runs in progress.
    EXPECT_EQ(together.load(), 2);
}

TEST(Scheduler, RemovedJobStartsNoNewRun) {
    auto clock = std::make_shared<ManualClock>(kStart);
    Scheduler s(clock);
    // A run that does not happen cannot be waited for. The probe has the same schedule, so its run
    // number k shows that the scheduler has dealt with that second.
    Recorder removed(*clock), probe(*clock);
    auto id = s.AddFunc("@every 1s", removed.Job());
    ASSERT_TRUE(id.ok());
    ASSERT_TRUE(s.AddFunc("@every 1s", probe.Job()).ok());
    AdvanceTo(*clock, TimePoint(1001s));
    ASSERT_TRUE(removed.WaitRuns(1));
    ASSERT_TRUE(probe.WaitRuns(1));
    s.Remove(*id);
    s.Remove(*id);  // a second removal changes nothing
    for (int k = 2; k <= 4; ++k) {
        AdvanceTo(*clock, TimePoint(1000s + 1s * k));
        ASSERT_TRUE(probe.WaitRuns(k));
    }
    s.Stop();
    // Still the single run from before the removal, although the probe ran three more times.
    EXPECT_EQ(removed.Runs(), 1u);
}

// Release comes after Remove, so a Remove that waited for the busy run would block the test
// forever.
TEST(Scheduler, RemovalDuringARunReturnsAtOnceAndTheRunFinishes) {
    auto clock = std::make_shared<ManualClock>(kStart);
    Scheduler s(clock);
    Gate g;
    auto id = s.AddFunc("@every 1s", g.Job());
    ASSERT_TRUE(id.ok());
    AdvanceTo(*clock, TimePoint(1001s));
    ASSERT_TRUE(g.WaitStarted(1));
    AdvanceTo(*clock, TimePoint(1002s));  // a second run comes due and waits
    s.Remove(*id);                        // returns while the first run is busy
    g.Release();
    {
        std::unique_lock lock(g.mu);
        ASSERT_TRUE(g.cv.wait_for(lock, 10s, [&] { return g.active == 0; }));
    }
    s.Stop();
    std::lock_guard lock(g.mu);
    // The run that came due at 1002 s was still waiting when the job was removed, and it is
    // dropped rather than started later.
    EXPECT_EQ(g.started, 1);
}

// Takes about two seconds of real time. It checks just that runs happen, since their exact times
// depend on the machine's load.
TEST(Scheduler, RunsWithTheWallClock) {
    Scheduler s;
    Recorder r(*base::clock::System());
    ASSERT_TRUE(s.AddFunc("@every 1s", r.Job()).ok());
    ASSERT_TRUE(r.WaitRuns(2));
}

}  // namespace
}  // namespace rowferry::forward
