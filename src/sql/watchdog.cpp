/*
 * Keeps a table of running statements, each with its session's socket and deadline, and shuts a
 * socket down when its time is up. Start adds an entry and returns a Watch whose destructor
 * removes it; one thread, begun by the first watched statement, sleeps in Run until the nearest
 * deadline. Table, flags and thread start share one mutex, which must be held when Abort is
 * called.
 */
#include "sql/watchdog.h"

#include <sys/socket.h>

#include <soci/soci.h>

#include "base/metrics/report.h"
#include "sql/client.h"

namespace rowferry::sql {

int SessionSocket(soci::session& session) {
    // An open session's client is loaded already: its backend name finds it.
    if (session.get_backend() == nullptr) return -1;
    auto client = LoadClient(session.get_backend_name());
    return client ? (*client)->socket(session) : -1;
}

Watchdog::Watch::~Watch() {
    // Waits for a shutdown in progress, so this watchdog no longer touches the descriptor once the
    // watch is gone.
    std::lock_guard lock(dog_->mu_);
    dog_->entries_.erase(id_);
}

bool Watchdog::Watch::Aborted() const {
    return dog_->Has(id_, &Entry::aborted);
}

bool Watchdog::Watch::Expired() const {
    return dog_->Has(id_, &Entry::expired);
}

bool Watchdog::Has(uint64_t id, bool Entry::*flag) {
    std::lock_guard lock(mu_);
    auto it = entries_.find(id);
    return it != entries_.end() && it->second.*flag;
}

Watchdog::~Watchdog() {
    if (thread_.joinable()) {
        thread_.request_stop();
        thread_.join();
    }
}

std::unique_ptr<Watchdog::Watch> Watchdog::Start(soci::session& session, Clock::duration limit) {
    const int fd = SessionSocket(session);
    // Null means the statement runs without a deadline; check for it before calling Aborted or
    // Expired.
    if (fd < 0) return nullptr;
    std::lock_guard lock(mu_);
    if (!thread_.joinable()) {
        thread_ = std::jthread([this](std::stop_token stop) {
            base::metrics::Guarded("database watchdog", [&] { Run(stop); });
        });
    }
    const uint64_t id = next_++;
    entries_.emplace(id, Entry{fd, Clock::now() + limit});
    // The new deadline may be earlier than the one Run sleeps towards, so the changed count makes
    // it scan again.
    ++generation_;
    changed_.notify_all();
    return std::make_unique<Watch>(*this, id);
}

void Watchdog::AbortAll() {
    std::lock_guard lock(mu_);
    for (auto& [id, e] : entries_) Abort(e, false);
}

size_t Watchdog::Watched() {
    std::lock_guard lock(mu_);
    return entries_.size();
}

void Watchdog::Abort(Entry& e, bool expired) {
    // The first abort settles the flags: after AbortAll, a deadline passing later does not make
    // Expired true.
    if (e.aborted) return;
    e.aborted = true;
    e.expired = expired;
    ::shutdown(e.fd, SHUT_RDWR);
}

void Watchdog::Run(std::stop_token stop) {
    std::unique_lock lock(mu_);
    while (!stop.stop_requested()) {
        auto next = Clock::time_point::max();
        const auto now = Clock::now();
        for (auto& [id, e] : entries_) {
            if (e.aborted) continue;
            if (e.deadline <= now) {
                Abort(e, true);
            } else {
                next = std::min(next, e.deadline);
            }
        }
        // Taken under the lock that the wait releases, so a watch started after the scan ends the
        // wait.
        const uint64_t seen = generation_;
        auto added = [&] { return generation_ != seen; };
        if (next == Clock::time_point::max()) {
            changed_.wait(lock, stop, added);
        } else {
            changed_.wait_until(lock, stop, next, added);
        }
    }
}

Watchdog& Statements() {
    static Watchdog dog;
    return dog;
}

}  // namespace rowferry::sql
