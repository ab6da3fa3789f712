#pragma once
// Riding through a database outage: a write that fails because the database
// cannot be reached keeps its statement in a bounded buffer of the job, and so
// does every later write while the outage lasts, so that the rows reach the
// table in the order they came. A retry thread of the job, started at the
// first outage, tries the oldest kept statement at most once a second; once it
// succeeds, the thread writes the kept statements in order, and newer writes go
// straight to the database again after the buffer is empty. Beyond its bounds
// the buffer drops its oldest statements. Flush writes what it can before a
// deadline at stop and drops the rest; every drop is counted and reported.
//
// A reload does not drop what is kept: the buffer of the job that follows
// (same record, database and table) adopts the kept statements ahead of its
// own, and the retired buffer sends whatever its ending loop would still keep
// there as well.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <span>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/metrics/metrics.h"
#include "base/metrics/report.h"
#include "forward/row_mapping.h"

namespace rowferry::forward {

// Bounds of what one job keeps while its database cannot be reached.
struct OutageLimits {
    size_t rows = 10000;
    size_t bytes = 16 << 20;
    // forward.outageRows and forward.outageBytes.
    static OutageLimits FromConfig();
};

class OutageBuffer {
  public:
    using SteadyClock = std::chrono::steady_clock;
    // The least time between two tries of an unreachable database.
    static constexpr std::chrono::seconds kProbeEvery{1};
    // Writes one statement, counting it as written or reporting its failure;
    // true when the database could not be reached.
    using Attempt = std::function<bool(const Statement&)>;

    // `name` and `table` name the job and its table in the drop lines, which
    // `dropped` counts; `attempt` writes the kept statements; `kept`, when
    // given, follows the number of statements kept.
    OutageBuffer(std::string name, std::string table, base::metrics::Counter& dropped,
                 OutageLimits limits, Attempt attempt, base::metrics::Gauge* kept = nullptr);
    // Kept statements that were not flushed are dropped and reported.
    ~OutageBuffer();
    OutageBuffer(const OutageBuffer&) = delete;
    OutageBuffer& operator=(const OutageBuffer&) = delete;

    // While an outage lasts, keeps `statements` (moving them out) behind those
    // kept before and returns true; false when the database is taken for
    // reachable, and they are to be written.
    bool KeepIfDown(std::span<Statement> statements);
    // Keeps `statements`, which found the database unreachable, and starts an
    // outage (and the retry thread) if none lasts.
    void KeepAndRetry(std::span<Statement> statements);

    // Writes the kept statements until none is left or `deadline` passes, then
    // drops the rest with a warning line; returns the number dropped.
    size_t Flush(SteadyClock::time_point deadline);

    // Receives the statements a retired buffer would keep, oldest first;
    // `oldest`: they are older than every statement the successor keeps.
    using Successor = std::function<void(std::span<Statement>, bool oldest)>;
    // Retires the buffer without waiting for a write in progress: stops
    // retrying, hands every kept statement to `successor` (as the oldest), and
    // from now on what this buffer would keep goes there too. A kept statement
    // being written now that the database refuses follows as the oldest.
    void Retire(Successor successor);
    // Keeps `statements` (oldest first), which are older than every statement
    // kept now, ahead of them, and retries them as in an outage.
    void Adopt(std::span<Statement> statements);
    // True while an outage lasts: writes are kept until the database answers.
    bool Down();

  private:
    struct Kept {
        Statement s;
        size_t bytes = 0;
    };
    // Starts keeping writes until the database answers again; with mu_ held.
    void startOutage();
    // Appends to the buffer (or puts back at its front) and drops the oldest
    // statements beyond the bounds. Called with mu_ held.
    void keep(Statement s, bool front);
    // Writes kept statements in order while the database takes them, until
    // the buffer is empty, `deadline` or `stop`. The caller has set draining_.
    void drain(SteadyClock::time_point deadline, std::stop_token stop = {});
    void retryLoop(std::stop_token stop);
    void reportDrops(uint64_t n, bool stopping);
    // Sets the `kept` gauge after a change of the buffer; with mu_ held.
    void changed() {
        if (kept_) kept_->Set(static_cast<int64_t>(buffer_.size()));
    }

    const std::string name_;
    const std::string table_;
    base::metrics::Counter& dropped_;
    const OutageLimits limits_;
    const Attempt attempt_;
    base::metrics::Gauge* const kept_;
    base::metrics::Throttle drops_;

    // Sends `statements` to the successor when the buffer is retired; true
    // when it did. Called with mu_ held.
    bool passOn(std::span<Statement> statements, bool oldest);

    std::mutex mu_;  // guards buffer_, bufferBytes_, outage_, draining_, nextProbe_, retry_,
                     // successor_
    std::condition_variable_any wake_;
    std::deque<Kept> buffer_;
    size_t bufferBytes_ = 0;
    bool outage_ = false;    // writes go to the buffer
    bool draining_ = false;  // one thread writes the buffer
    SteadyClock::time_point nextProbe_{};
    Successor successor_;  // set once retired
    std::jthread retry_;   // started at the first outage; last, so that it ends first
};

}  // namespace rowferry::forward
