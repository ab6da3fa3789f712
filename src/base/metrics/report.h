#pragma once
// Two habits of the error policy. A repeated event (a dropped message, a failed
// write) is reported at most once per interval, with the count of the events
// the line stands for. Whatever escapes the work of a thread is logged with the
// thread's role and counted, instead of ending the process.

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string_view>

namespace rowferry::base::metrics {

inline constexpr const char* kThreadFailures = "rowferry_thread_failures_total";
// The label naming a thread's role.
inline constexpr const char* kRoleLabel = "role";

class Throttle {
  public:
    using Clock = std::chrono::steady_clock;

    explicit Throttle(Clock::duration every = std::chrono::seconds(1)) : every_(every) {}

    // Counts `n` events at `now`. Returns the events to report now (all those
    // since the last report), or 0 while the next report is not yet due.
    uint64_t Add(uint64_t n = 1, Clock::time_point now = Clock::now());

  private:
    const Clock::duration every_;
    std::mutex m_;  // guards pending_, last_
    uint64_t pending_ = 0;
    Clock::time_point last_{};
};

// Runs `work`. An exception that escapes it is logged at error level as
// "thread <role> failed: <what>" and counted under kThreadFailures; the
// result is then false.
bool Guarded(std::string_view role, const std::function<void()>& work) noexcept;

}  // namespace rowferry::base::metrics
