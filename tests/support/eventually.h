#pragma once
// Waiting on a condition with a deadline, for tests whose condition has no
// notification to wait on.

#include <chrono>
#include <thread>

namespace rowferry::testing {

// Polls `cond` until it holds (true) or `deadline` passes (false).
template <typename F>
bool Eventually(F cond, std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // polling interval
    }
    return true;
}

}  // namespace rowferry::testing
