#pragma once
// Deadlines for statements on database sessions.
//
// Neither libpq nor every MySQL client call has a read time-out of its own: a
// statement sent to a server that stopped answering (a stopped process, a
// silent peer) would wait forever. Each statement is therefore run under a
// Watch that registers its session's socket with a deadline. One thread keeps
// the deadlines; when one passes, or when AbortAll is called, it shuts the
// socket down in both directions. The blocked client call then returns an
// error at once, the session reports itself broken and its owner discards it.
// The socket is only shut down, never closed, while its Watch is alive, so the
// descriptor cannot be reused under the client's feet.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

namespace soci {
class session;
}

namespace rowferry::sql {

// The socket of an open MySQL/MariaDB or PostgreSQL session; -1 for ODBC
// sessions and closed ones.
int SessionSocket(soci::session& session);

class Watchdog {
  public:
    using Clock = std::chrono::steady_clock;

    // One statement under watch, from construction to destruction.
    class Watch {
      public:
        Watch(Watchdog& dog, uint64_t id) : dog_(&dog), id_(id) {}
        ~Watch();
        Watch(const Watch&) = delete;
        Watch& operator=(const Watch&) = delete;
        // True once the statement was aborted (its deadline passed or AbortAll).
        bool Aborted() const;
        // True when it was aborted because its deadline passed.
        bool Expired() const;

      private:
        Watchdog* dog_;
        uint64_t id_;
    };

    Watchdog() = default;
    ~Watchdog();
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

    // Watches the statement about to run on `session`, for at most `limit`.
    // A session without a socket (ODBC) is not watched.
    std::unique_ptr<Watch> Start(soci::session& session, Clock::duration limit);
    // Aborts every statement under watch now. Statements started afterwards
    // are watched as usual.
    void AbortAll();
    // Statements under watch now.
    size_t Watched();

  private:
    struct Entry {
        int fd;
        Clock::time_point deadline;
        bool aborted = false;
        bool expired = false;
    };
    void Run(std::stop_token stop);
    void Abort(Entry& e, bool expired);
    bool Has(uint64_t id, bool Entry::*flag);

    std::mutex mu_;  // guards the fields below and the start of thread_
    std::condition_variable_any changed_;
    std::map<uint64_t, Entry> entries_;
    uint64_t next_ = 0;
    uint64_t generation_ = 0;  // counts the watches started, to wake the thread
    std::jthread thread_;      // started with the first watch
};

// The process-wide watchdog of every database session rowferry opens.
Watchdog& Statements();

}  // namespace rowferry::sql
