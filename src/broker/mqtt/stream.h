#pragma once
// A TCP connection to a broker, optionally TLS (OpenSSL), on a non-blocking
// socket: reads take what is there, writes and the opening are bounded by a
// deadline. One thread may read while others write; with TLS one lock keeps
// the calls into the TLS session apart, never held across a wait.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/result.h"

using SSL = struct ssl_st;
using SSL_CTX = struct ssl_ctx_st;

namespace rowferry::broker::mqtt {

class Stream {
  public:
    using Clock = std::chrono::steady_clock;

    // The TLS settings of a connection: the broker's certificate is checked
    // against `caFile` (PEM; the system's certificate store when empty).
    static Result<std::shared_ptr<SSL_CTX>> TlsContext(const std::string& caFile);

    // Connects to `host`:`port` by `deadline`, with TLS when `tls` is set: the
    // certificate must verify and name `host`.
    static Result<std::unique_ptr<Stream>> Open(const std::string& host, int64_t port,
                                                std::shared_ptr<SSL_CTX> tls,
                                                Clock::time_point deadline);
    ~Stream();
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    // Waits at most `timeout` for something to read; false when nothing came.
    bool WaitReadable(std::chrono::milliseconds timeout);
    // Reads what is there into `data`, at most `size` bytes: 0 when nothing is
    // there now; an error once the peer closed or the connection broke.
    Result<size_t> Read(char* data, size_t size);
    // Writes all of `bytes`, or fails at `deadline`.
    Status Write(std::string_view bytes, Clock::time_point deadline);
    // Ends both directions: a read or write in progress or to come fails.
    void Shutdown();

  private:
    Stream() = default;
    Status handshake(const std::string& host, Clock::time_point deadline);
    // Waits for `events` on the socket until `deadline`; false at the deadline.
    bool wait(short events, Clock::time_point deadline) const;

    int fd_ = -1;
    std::shared_ptr<SSL_CTX> ctx_;
    SSL* ssl_ = nullptr;
    std::mutex sslMu_;  // guards the calls into ssl_
};

}  // namespace rowferry::broker::mqtt
