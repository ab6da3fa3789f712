/*
 * Runs functions at fixed intervals. One timing thread walks the jobs under mu_, marks the due
 * ones pending and sleeps until the nearest due time or a change; each job's worker waits for that
 * mark and runs the function outside the locks. Where both locks are needed, mu_ is taken before
 * the job's own mutex.
 */
#include "forward/scheduler.h"

#include <algorithm>
#include <atomic>
#include <string>

#include <fmt/format.h>

#include "base/metrics/report.h"
#include "template/datetime.h"
#include "template/escape.h"

namespace rowferry::forward {
using tmpl::ParseDuration;
using tmpl::Quote;

namespace {

using base::clock::Clock;

// The instant's whole second plus `every`.
Clock::WallTime NextRun(Clock::WallTime now, std::chrono::seconds every) {
    // With an interval of 30 s, 12:00:00.7 gives 12:00:30.0.
    return std::chrono::floor<std::chrono::seconds>(now) + every;
}

}  // namespace

struct Scheduler::Job {
    std::function<void()> fn;
    std::chrono::seconds every{1};
    Clock::WallTime next;  // guarded by the scheduler's mu_
    std::mutex mu;         // guards pending
    std::condition_variable_any cv;
    bool pending = false;  // a run is due and waits for the worker
    std::atomic<bool> finished = false;
    std::jthread worker;  // last: starts after the fields above exist
};

Scheduler::Scheduler(std::shared_ptr<Clock> clock)
    : clock_(std::move(clock)), thread_([this](std::stop_token st) { Loop(st); }) {}

Scheduler::~Scheduler() {
    Stop();
}

Result<Scheduler::JobId> Scheduler::AddFunc(std::string_view schedule, std::function<void()> job) {
    constexpr std::string_view kEvery = "@every ";
    if (schedule.substr(0, kEvery.size()) != kEvery) {
        return Error{fmt::format("unsupported schedule {}: expected \"@every <duration>\"",
                                 Quote(schedule))};
    }
    std::string_view text = schedule.substr(kEvery.size());
    auto ns = ParseDuration(text);
    if (!ns) {
        return Error{fmt::format("failed to parse duration {}: time: invalid duration {}",
                                 std::string(schedule), Quote(text))};
    }
    // Nanoseconds to whole seconds: 1500ms gives 1, and 200ms, zero or a negative duration is
    // raised to 1.
    auto every = std::max<int64_t>(*ns / 1000000000, 1);
    std::lock_guard lock(mu_);
    if (stopped_) return Error{"scheduler stopped"};
    auto j = std::make_unique<Job>();
    j->fn = std::move(job);
    j->every = std::chrono::seconds(every);
    j->next = NextRun(clock_->Now(), j->every);
    // The worker keeps a raw pointer, which stays valid because moving the unique_ptr leaves the
    // Job at its address.
    j->worker = std::jthread(&Scheduler::Work, j.get());
    JobId id = nextId_++;
    jobs_.emplace(id, std::move(j));
    changed_ = true;
    cv_.notify_all();
    return id;
}

void Scheduler::Remove(JobId id) {
    std::lock_guard lock(mu_);
    auto it = jobs_.find(id);
    if (it == jobs_.end()) return;
    it->second->worker.request_stop();
    // Destroying the job here would join its worker, blocking the caller and mu_ for a whole run;
    // Loop or Stop destroys it later.
    removed_.push_back(std::move(it->second));
    jobs_.erase(it);
    changed_ = true;
    cv_.notify_all();
}

void Scheduler::Stop() {
    thread_.request_stop();
    // Joined before mu_ is taken, since Loop needs that mutex to return from its wait.
    if (thread_.joinable()) thread_.join();
    std::map<JobId, std::unique_ptr<Job>> jobs;
    std::vector<std::unique_ptr<Job>> removed;
    {
        std::lock_guard lock(mu_);
        stopped_ = true;
        jobs.swap(jobs_);
        removed.swap(removed_);
    }
    // Joining (by the destructors) waits for runs in progress.
    for (auto& [id, j] : jobs) j->worker.request_stop();
    jobs.clear();
    removed.clear();
}

void Scheduler::Loop(std::stop_token st) {
    std::unique_lock lock(mu_);
    while (!st.stop_requested()) {
        std::erase_if(removed_, [](const std::unique_ptr<Job>& j) { return j->finished.load(); });
        auto now = clock_->Now();
        auto due = now + std::chrono::hours(1);  // wakes the loop when no job is due sooner
        for (auto& [id, j] : jobs_) {
            if (j->next <= now) {
                {
                    std::lock_guard jl(j->mu);
                    j->pending = true;
                }
                j->cv.notify_all();
                // Counted from now, not from the missed time: a 10 s job due at :10 but seen at
                // :25 runs once and is next due at :35.
                j->next = NextRun(now, j->every);
            }
            due = std::min(due, j->next);
        }
        changed_ = false;
        clock_->WaitUntil(cv_, lock, st, due, [this] { return changed_; });
    }
}

void Scheduler::Work(std::stop_token st, Job* job) {
    while (true) {
        {
            std::unique_lock lock(job->mu);
            job->cv.wait(lock, st, [job] { return job->pending; });
            // The wait also returns on a stop request, even with a run pending.
            if (st.stop_requested()) break;  // a removed job starts no waiting run
            // Cleared before the run, so a tick during it marks one more.
            job->pending = false;
        }
        base::metrics::Guarded("scheduler job", job->fn);
    }
    job->finished = true;
}

}  // namespace rowferry::forward
