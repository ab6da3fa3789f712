/*
 * Puts a time limit on blocking database calls by shutting down their sockets. Start records a
 * socket and its deadline in entries_ and hands out a Watch, whose destructor removes the entry;
 * Run, on a thread begun by the first watched call, sleeps until the nearest deadline and aborts
 * what has expired. mu_ guards the entries and the thread's start. A watch must end before its
 * session is closed, or the number may by then name another socket.
 */
#include "service/db/sql/watchdog.h"

#include <libpq-fe.h>
#include <mysql.h>
#include <sys/socket.h>

#include <soci/mysql/soci-mysql.h>
#include <soci/postgresql/soci-postgresql.h>
#include <soci/soci.h>

#include "service/metrics/report.h"

namespace rowferry::service::db::sql {

int SessionSocket(soci::session& session) {
    // The backends' type information is not exported: they are told by name.
    auto* backend = session.get_backend();
    if (backend == nullptr) return -1;
    const std::string name = session.get_backend_name();
    if (name == "mysql") {
        auto* my = static_cast<soci::mysql_session_backend*>(backend);
        return my->conn_ ? static_cast<int>(mysql_get_socket(my->conn_)) : -1;
    }
    if (name == "postgresql") {
        auto* pg = static_cast<soci::postgresql_session_backend*>(backend);
        return pg->conn_ ? PQsocket(pg->conn_) : -1;
    }
    return -1;
}

Watchdog::Watch::~Watch() {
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
    // The stop request also wakes the waits in Run, which take the stop token; joining here keeps
    // the thread from using mu_ and entries_ after they are destroyed.
    if (thread_.joinable()) {
        thread_.request_stop();
        thread_.join();
    }
}

std::unique_ptr<Watchdog::Watch> Watchdog::Start(soci::session& session, Clock::duration limit) {
    const int fd = SessionSocket(session);
    if (fd < 0) return nullptr;
    std::lock_guard lock(mu_);
    if (!thread_.joinable()) {
        thread_ = std::jthread([this](std::stop_token stop) {
            metrics::Guarded("database watchdog", [&] { Run(stop); });
        });
    }
    const uint64_t id = next_++;
    entries_.emplace(id, Entry{fd, Clock::now() + limit});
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
    // The first abort settles expired, so a later AbortAll cannot relabel a time-out. shutdown,
    // unlike close, leaves the descriptor with the client library, whose blocked read then ends.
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
        // Read under mu_, which the wait releases atomically, so an entry added later changes the
        // count and wakes the thread to reckon with a nearer deadline.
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

}  // namespace rowferry::service::db::sql
