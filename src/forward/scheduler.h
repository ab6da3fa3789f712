#pragma once
// A scheduler of "@every <duration>" jobs.
//
// Runs of a job come at whole seconds: the first one interval after the job is
// added (counted from the whole second), then one interval after each time the
// schedule fired. An interval below one second is one second; fractions of a
// second are dropped.
//
// Every job has its own worker thread, so jobs run in parallel with each other
// while the runs of one job never overlap: a run that comes due while the
// previous run is busy waits for it, and further runs that come due meanwhile
// fold into that one waiting run. Removing a job returns at once; a run in
// progress finishes, no new run starts. The scheduler's own thread only keeps
// time and hands due runs to the workers.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string_view>
#include <thread>
#include <vector>

#include "base/clock/clock.h"
#include "base/result.h"

namespace rowferry::forward {

class Scheduler {
  public:
    using JobId = uint64_t;

    explicit Scheduler(std::shared_ptr<base::clock::Clock> clock = base::clock::System());
    ~Scheduler();
    Scheduler(const Scheduler&) = delete;
    Scheduler& operator=(const Scheduler&) = delete;

    // Adds `job` under `schedule` ("@every 30s", any Go duration text after "@every ").
    Result<JobId> AddFunc(std::string_view schedule, std::function<void()> job);
    // No new run of the job starts after this returns; a run in progress finishes.
    void Remove(JobId id);
    // Ends the scheduler: no new runs; waits for runs in progress to finish.
    void Stop();

  private:
    struct Job;
    void Loop(std::stop_token st);
    static void Work(std::stop_token st, Job* job);

    std::shared_ptr<base::clock::Clock> clock_;
    std::mutex mu_;  // guards everything below
    std::condition_variable_any cv_;
    bool changed_ = false;  // the set of jobs changed since the loop last looked
    bool stopped_ = false;
    JobId nextId_ = 1;
    std::map<JobId, std::unique_ptr<Job>> jobs_;
    std::vector<std::unique_ptr<Job>> removed_;  // workers finishing their last run
    std::jthread thread_;                        // last: starts after the state above exists
};

}  // namespace rowferry::forward
