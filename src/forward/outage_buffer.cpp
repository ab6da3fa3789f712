/*
 * Holds statements that an unreachable database did not take and writes them later, oldest first.
 * New statements join at the back; the retry thread and Flush both empty the buffer from the front
 * through drain, which puts a refused statement back there. mu_ guards the shared state but is
 * released during a database write, while draining_ keeps a second thread from draining. wake_
 * tells waiting threads that an outage began or a drain ended. Once Retire has set a successor,
 * statements go there instead.
 */
#include "forward/outage_buffer.h"

#include <algorithm>

#include "base/config/config.h"
#include "base/logger/logger.h"

namespace rowferry::forward {

namespace {

// About the memory a kept statement takes.
size_t Bytes(const Statement& s) {
    size_t n = sizeof(Statement) + s.conflict.size() + s.bucket.size();
    for (const auto& column : s.assign) n += sizeof(std::string) + column.size();
    for (const auto& [column, value] : s.row) {
        n += 64 + column.size();
        if (value.is_string()) {
            n += value.get_ref<const std::string&>().size();
        } else if (value.is_structured()) {
            // The replace handler substitutes invalid UTF-8, on which dump would otherwise throw.
            n += value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).size();
        }
    }
    return n;
}

}  // namespace

OutageLimits OutageLimits::FromConfig() {
    const auto rows = base::config::GetInt("forward.outageRows");
    const auto bytes = base::config::GetInt("forward.outageBytes");
    // Negative settings become 0 before the cast, as -1 would turn into a huge unsigned bound.
    // With a bound of 0 nothing stays in the buffer.
    return {static_cast<size_t>(std::max<int64_t>(rows, 0)),
            static_cast<size_t>(std::max<int64_t>(bytes, 0))};
}

OutageBuffer::OutageBuffer(std::string name, std::string table, base::metrics::Counter& dropped,
                           OutageLimits limits, Attempt attempt, base::metrics::Gauge* kept)
    : name_(std::move(name)),
      table_(std::move(table)),
      dropped_(dropped),
      limits_(limits),
      attempt_(std::move(attempt)),
      kept_(kept) {}

OutageBuffer::~OutageBuffer() {
    retry_.request_stop();
    // The thread must have ended before buffer_ is read without the lock; a statement it was
    // writing may still come back until then.
    if (retry_.joinable()) retry_.join();
    if (!buffer_.empty()) reportDrops(buffer_.size(), true);
    if (kept_) kept_->Set(0);
}

bool OutageBuffer::Down() {
    std::lock_guard lock(mu_);
    return outage_;
}

bool OutageBuffer::passOn(std::span<Statement> statements, bool oldest) {
    if (!successor_) return false;
    // Runs with mu_ held, so the successor must not call back into this buffer: it would lock mu_
    // twice.
    successor_(statements, oldest);
    return true;
}

bool OutageBuffer::KeepIfDown(std::span<Statement> statements) {
    std::lock_guard lock(mu_);
    // Asked before outage_, which Retire clears: the other order would let a retired buffer's
    // writes go ahead of the statements it handed over.
    if (passOn(statements, false)) return true;
    if (!outage_) return false;
    for (auto& s : statements) keep(std::move(s), false);
    return true;
}

void OutageBuffer::KeepAndRetry(std::span<Statement> statements) {
    std::lock_guard lock(mu_);
    if (passOn(statements, false)) return;
    for (auto& s : statements) keep(std::move(s), false);
    startOutage();
}

void OutageBuffer::startOutage() {
    if (!outage_) {
        outage_ = true;
        // The database has just refused a write, so the first try waits a full interval.
        nextProbe_ = SteadyClock::now() + kProbeEvery;
        // The thread outlives the outage and serves later ones, so it is started only once.
        if (!retry_.joinable()) {
            retry_ = std::jthread([this](std::stop_token stop) {
                base::metrics::Guarded("outage retry", [&] { retryLoop(stop); });
            });
        }
        wake_.notify_all();
    }
}

void OutageBuffer::keep(Statement s, bool front) {
    // Measured before the move below empties the statement.
    const size_t bytes = Bytes(s);
    if (front) {
        buffer_.push_front({std::move(s), bytes});
    } else {
        buffer_.push_back({std::move(s), bytes});
    }
    bufferBytes_ += bytes;
    uint64_t dropped = 0;
    // With a bound of 3 rows, adding D behind A, B, C drops A. A statement put back in front of a
    // full buffer is itself the first to go.
    while (!buffer_.empty() && (buffer_.size() > limits_.rows || bufferBytes_ > limits_.bytes)) {
        bufferBytes_ -= buffer_.front().bytes;
        buffer_.pop_front();
        ++dropped;
    }
    changed();
    if (dropped > 0) reportDrops(dropped, false);
}

void OutageBuffer::drain(SteadyClock::time_point deadline, std::stop_token stop) {
    for (;;) {
        Kept k;
        {
            std::lock_guard lock(mu_);
            // Ending the outage under the lock that found the buffer empty leaves no gap in which
            // KeepIfDown could add a statement that nobody retries.
            if (buffer_.empty()) outage_ = false;
            if (buffer_.empty() || SteadyClock::now() >= deadline || stop.stop_requested()) {
                draining_ = false;
                wake_.notify_all();
                return;
            }
            // Taken out before the write, so the buffer can look empty while its last statement is
            // still under way. outage_ stays set meanwhile, and newer writes queue up behind it.
            k = std::move(buffer_.front());
            buffer_.pop_front();
            bufferBytes_ -= k.bytes;
            changed();
        }
        // False also covers a failure other than an unreachable database; such a statement is not
        // tried again.
        if (!attempt_(k.s)) continue;
        std::lock_guard lock(mu_);
        // Back to the front to keep the order, or to the successor if Retire ran during the write.
        if (!passOn(std::span(&k.s, 1), true)) keep(std::move(k.s), true);
        nextProbe_ = SteadyClock::now() + kProbeEvery;
        draining_ = false;
        wake_.notify_all();
        return;
    }
}

void OutageBuffer::retryLoop(std::stop_token stop) {
    std::unique_lock lock(mu_);
    while (!stop.stop_requested()) {
        if (!outage_ || draining_) {
            wake_.wait(lock, stop, [&] { return outage_ && !draining_; });
            continue;
        }
        if (SteadyClock::now() < nextProbe_) {
            const auto until = nextProbe_;
            // A changed nextProbe_ or a drain begun by Flush ends the wait early, and the loop
            // looks at the state afresh.
            wake_.wait_until(lock, stop, until, [&] { return nextProbe_ != until || draining_; });
            continue;
        }
        // Set before the lock is released, so that Flush waits instead of starting a second drain.
        draining_ = true;
        lock.unlock();
        drain(SteadyClock::time_point::max(), stop);
        lock.lock();
    }
}

size_t OutageBuffer::Flush(SteadyClock::time_point deadline) {
    std::unique_lock lock(mu_);
    for (;;) {
        wake_.wait_until(lock, deadline, [&] { return !draining_; });
        if (buffer_.empty()) return 0;
        if (draining_ || SteadyClock::now() >= deadline) break;
        draining_ = true;
        lock.unlock();
        drain(deadline);
        lock.lock();
        if (buffer_.empty()) return 0;
        // Unreachable again: the next try after the usual pause.
        const auto until = std::min(nextProbe_, deadline);
        // The condition looks only at the time, so notifications do not cut the pause short.
        wake_.wait_until(lock, until, [&] { return SteadyClock::now() >= until; });
    }
    const size_t n = buffer_.size();
    buffer_.clear();
    bufferBytes_ = 0;
    outage_ = false;
    changed();
    reportDrops(n, true);
    return n;
}

void OutageBuffer::Retire(Successor successor) {
    // A drain in progress ends after the statement it is writing.
    retry_.request_stop();
    std::lock_guard lock(mu_);
    std::vector<Statement> kept;
    kept.reserve(buffer_.size());
    for (auto& k : buffer_) kept.push_back(std::move(k.s));
    buffer_.clear();
    bufferBytes_ = 0;
    outage_ = false;
    changed();
    // Set under the same lock as the handover, so a write arriving meanwhile reaches the successor
    // after the older statements.
    successor_ = std::move(successor);
    if (!kept.empty()) successor_(kept, true);
}

void OutageBuffer::Adopt(std::span<Statement> statements) {
    if (statements.empty()) return;
    std::lock_guard lock(mu_);
    if (passOn(statements, true)) return;
    // Walked backwards because each one goes to the front: 1, 2 ahead of 3 is built as 2, 3 and
    // then 1, 2, 3.
    for (auto it = statements.rbegin(); it != statements.rend(); ++it) keep(std::move(*it), true);
    startOutage();
}

void OutageBuffer::reportDrops(uint64_t n, bool stopping) {
    // The counter takes every drop at once; only the log lines of a running job are throttled.
    dropped_.Inc(n);
    if (stopping) {
        base::logger::Warnf(
            "{}: dropped {} kept row(s) of table {} that the database did not take before "
            "stop",
            name_, n, table_);
    } else if (const uint64_t due = drops_.Add(n)) {
        base::logger::Warnf("{}: database unreachable, dropped {} oldest kept row(s) of table {}",
                            name_, due, table_);
    }
}

}  // namespace rowferry::forward
