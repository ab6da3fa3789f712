/*
 * Limits how often repeated events are reported and keeps exceptions from leaving a thread's work.
 */
#include "base/metrics/report.h"

#include <exception>
#include <string>

#include "base/logger/logger.h"
#include "base/metrics/metrics.h"

namespace rowferry::base::metrics {

uint64_t Throttle::Add(uint64_t n, Clock::time_point now) {
    std::lock_guard lock(m_);
    pending_ += n;
    // A zero last_ means nothing was reported yet, so the first event is due at once. With a
    // one-second interval, single events at 0, 0.2, 0.4 and 1.1 s return 1, 0, 0 and 3.
    if (pending_ == 0 || (last_ != Clock::time_point{} && now - last_ < every_)) return 0;
    last_ = now;
    uint64_t due = pending_;
    pending_ = 0;
    return due;
}

bool Guarded(std::string_view role, const std::function<void()>& work) noexcept {
    std::string what;
    try {
        work();
        return true;
    } catch (const std::exception& e) {
        what = e.what();
    } catch (...) {
        what = "unknown exception";
    }
    // Reporting allocates and may throw itself; out of a noexcept function that would end the
    // process.
    try {
        GetCounter(kThreadFailures, {{kRoleLabel, std::string(role)}}).Inc();
        base::logger::Errorf("thread {} failed: {}", role, what);
    } catch (...) {
        // Out of memory while reporting: the count or the line is lost, the process goes on.
    }
    return false;
}

}  // namespace rowferry::base::metrics
