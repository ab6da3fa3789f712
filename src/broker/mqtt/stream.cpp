/*
 * Opens a TCP connection, plain or under TLS, and moves raw bytes over it. A context from
 * TlsContext goes into Open, which resolves, connects and, given a context, runs the handshake
 * before handing out the stream. The socket is non-blocking: a call that cannot go on polls it
 * through wait, bounded by a deadline, and tries again. Once open, a reader and a writer may share
 * the TLS session because sslMu_ covers each use of it and is released before polling. Failures
 * come back as readable causes.
 */
#include "broker/mqtt/stream.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace rowferry::broker::mqtt {
namespace {

// The reason of OpenSSL's oldest queued error (emptying the queue), or `fallback`.
std::string TlsReason(std::string fallback) {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return fallback;
    const char* reason = ERR_reason_error_string(code);
    // OpenSSL has no text for some codes, and a std::string must not be built from null, so those
    // show as hex.
    return reason != nullptr ? reason : fmt::format("OpenSSL error {:#x}", code);
}

// OpenSSL writes to the socket without MSG_NOSIGNAL (an alert, or data to a
// peer that has gone): while one lives, SIGPIPE is held back on this thread
// and one it caused is taken off, so that the call fails with EPIPE instead
// of ending the process.
class NoSigpipe {
  public:
    NoSigpipe() {
        sigemptyset(&pipe_);
        sigaddset(&pipe_, SIGPIPE);
        // Taken before blocking: a SIGPIPE already pending here belongs to someone else, and the
        // destructor then leaves it in place.
        sigpending(&pending_);
        pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
    }
    ~NoSigpipe() {
        if (sigismember(&pending_, SIGPIPE) != 1) {
            // A zero timeout makes sigtimedwait poll, so the loop ends as soon as no SIGPIPE is
            // pending.
            const timespec now{};
            while (sigtimedwait(&pipe_, nullptr, &now) > 0) {
            }
        }
        // Must follow the draining: unblocking with a SIGPIPE still pending would deliver it at
        // once.
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }
    NoSigpipe(const NoSigpipe&) = delete;
    NoSigpipe& operator=(const NoSigpipe&) = delete;

  private:
    sigset_t pipe_, pending_, old_;
};

// Milliseconds left for poll. A deadline 5 ms past gives 0, not -5, because poll takes a negative
// timeout as "wait forever"; 1.7 ms left is cut to 1.
int Remaining(Stream::Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Stream::Clock::now());
    return static_cast<int>(std::clamp<int64_t>(left.count(), 0, INT32_MAX));
}

}  // namespace

Result<std::shared_ptr<SSL_CTX>> Stream::TlsContext(const std::string& caFile) {
    std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    if (!ctx) return Error{TlsReason("no TLS context")};
    SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
    // An OpenSSL client does not verify by default; with this, a certificate chain that fails the
    // check fails the handshake.
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    // Records are read from the socket in bulk, not header and body apart.
    SSL_CTX_set_read_ahead(ctx.get(), 1);
    const int loaded = caFile.empty()
                           ? SSL_CTX_set_default_verify_paths(ctx.get())
                           : SSL_CTX_load_verify_locations(ctx.get(), caFile.c_str(), nullptr);
    if (loaded != 1) {
        return Error{TlsReason(errno != 0 ? std::strerror(errno) : "no certificates loaded")};
    }
    return ctx;
}

Result<std::unique_ptr<Stream>> Stream::Open(const std::string& host, int64_t port,
                                             std::shared_ptr<SSL_CTX> tls,
                                             Clock::time_point deadline) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    if (const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
        return Error{gai_strerror(rc)};
    }
    std::unique_ptr<Stream> s(new Stream());
    std::string cause = "no address";
    // Addresses are tried in order until one connects, all against the same deadline. If the first
    // refuses, fd_ goes back to -1 and the second is tried; when none connects, the cause of the
    // last one is reported.
    for (const addrinfo* a = found; a != nullptr && s->fd_ < 0; a = a->ai_next) {
        const int fd =
            ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) {
            cause = std::strerror(errno);
            continue;
        }
        // Set before the connect succeeds because wait polls fd_.
        s->fd_ = fd;
        int err = ::connect(fd, a->ai_addr, a->ai_addrlen) == 0 ? 0 : errno;
        // A non-blocking connect finishes later: the socket turns writable on success and failure
        // alike, and SO_ERROR then tells which, 0 meaning connected.
        if (err == EINPROGRESS) {
            socklen_t len = sizeof err;
            err = !s->wait(POLLOUT, deadline)                               ? ETIMEDOUT
                  : ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 ? errno
                                                                            : err;
        }
        if (err != 0) {
            cause = std::strerror(err);
            ::close(fd);
            // Keeps the loop going and the destructor from closing the same descriptor twice.
            s->fd_ = -1;
        }
    }
    ::freeaddrinfo(found);
    if (s->fd_ < 0) return Error{cause};
    // Small packets leave at once instead of being held back until earlier data is acknowledged.
    const int one = 1;
    ::setsockopt(s->fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (tls) {
        s->ctx_ = std::move(tls);
        // On failure `s` goes out of scope, which frees the session and closes the socket.
        if (auto failed = s->handshake(host, deadline)) return *failed;
    }
    return s;
}

// Takes no sslMu_: Open has not yet returned the stream, so no other thread can use the session.
Status Stream::handshake(const std::string& host, Clock::time_point deadline) {
    ssl_ = SSL_new(ctx_.get());
    if (ssl_ == nullptr || SSL_set_fd(ssl_, fd_) != 1) return Fail(TlsReason("no TLS session"));
    // The certificate must name the host connected to: its address, or its name.
    in6_addr addr{};
    const bool literal = ::inet_pton(AF_INET, host.c_str(), &addr) == 1 ||
                         ::inet_pton(AF_INET6, host.c_str(), &addr) == 1;
    // The server name extension is for host names only, so an address is just set for the
    // certificate check.
    const int named = literal ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), host.c_str())
                              : SSL_set_tlsext_host_name(ssl_, host.c_str()) == 1 &&
                                    SSL_set1_host(ssl_, host.c_str()) == 1;
    if (named != 1) return Fail(TlsReason("the host name cannot be checked"));
    while (true) {
        const NoSigpipe quiet;
        // SSL_get_error also looks at this thread's error queue; an old entry would make a mere
        // "want read" look like a failure.
        ERR_clear_error();
        const int rc = SSL_connect(ssl_);
        if (rc == 1) return std::nullopt;
        const int err = SSL_get_error(ssl_, rc);
        if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
            if (!wait(err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline)) {
                return Fail("TLS handshake: timed out");
            }
            continue;
        }
        // A rejected certificate otherwise shows only as a general verify failure; this adds the
        // particular reason, such as an expired one.
        const long verified = SSL_get_verify_result(ssl_);
        std::string why =
            TlsReason(err == SSL_ERROR_SYSCALL && errno != 0 ? std::strerror(errno)
                                                             : "the broker closed the connection");
        if (verified != X509_V_OK) {
            why += fmt::format(" ({})", X509_verify_cert_error_string(verified));
        }
        return Fail("TLS handshake: " + why);
    }
}

// SSL_free leaves a descriptor given by SSL_set_fd open, so it is closed separately. Either may be
// unset when Open gave up early.
Stream::~Stream() {
    if (ssl_ != nullptr) SSL_free(ssl_);
    if (fd_ >= 0) ::close(fd_);
}

// False only when the deadline passes. True may also mean an error or hang-up, which the caller's
// next socket call reports. After a signal the time left is computed anew, so interruptions do not
// extend the wait.
bool Stream::wait(short events, Clock::time_point deadline) const {
    while (true) {
        pollfd p{fd_, events, 0};
        const int rc = ::poll(&p, 1, Remaining(deadline));
        if (rc > 0) return true;
        if (rc == 0) return false;
        if (errno != EINTR) return true;  // the next call says what is wrong
    }
}

bool Stream::WaitReadable(std::chrono::milliseconds timeout) {
    if (ssl_ != nullptr) {
        std::lock_guard lock(sslMu_);
        // With read-ahead, bytes may already sit inside OpenSSL, where poll on the socket cannot
        // see them.
        if (SSL_has_pending(ssl_) == 1) return true;
    }
    return wait(POLLIN, Clock::now() + timeout);
}

// Returns 0 when nothing can be read right now; a closed connection is an Error. `size` must be
// above 0, since a plain recv of no bytes also returns 0 and would pass for a close.
Result<size_t> Stream::Read(char* data, size_t size) {
    if (ssl_ == nullptr) {
        const ssize_t n = ::recv(fd_, data, size, 0);
        if (n > 0) return static_cast<size_t>(n);
        if (n == 0) return Error{"the broker closed the connection"};
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return size_t{0};
        return Error{std::strerror(errno)};
    }
    // Every record there is, up to `size` bytes: one TLS record is at most 16 KiB.
    std::lock_guard lock(sslMu_);
    const NoSigpipe quiet;
    size_t total = 0;
    // With room for 64 KiB and three full 16 KiB records waiting, three rounds collect 48 KiB, the
    // fourth wants more input, and 48 KiB is returned.
    while (total < size) {
        ERR_clear_error();
        const int n = SSL_read(ssl_, data + total,
                               static_cast<int>(std::min<size_t>(size - total, INT32_MAX)));
        if (n > 0) {
            total += static_cast<size_t>(n);
            continue;
        }
        const int err = SSL_get_error(ssl_, n);
        // What was read goes first; a failure shows again at the next read.
        if (total > 0 || err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) break;
        if (err == SSL_ERROR_ZERO_RETURN || (err == SSL_ERROR_SYSCALL && errno == 0)) {
            return Error{"the broker closed the connection"};
        }
        return Error{
            TlsReason(err == SSL_ERROR_SYSCALL ? std::strerror(errno) : "TLS read failed")};
    }
    return total;
}

// Returns once all bytes are handed over. After a failure part of them may already be sent, so a
// packet can be cut short on the wire.
Status Stream::Write(std::string_view bytes, Clock::time_point deadline) {
    while (!bytes.empty()) {
        short want = POLLOUT;
        if (ssl_ == nullptr) {
            const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n > 0) {
                bytes.remove_prefix(static_cast<size_t>(n));
                continue;
            }
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                return Fail(std::strerror(errno));
            }
        } else {
            // Held for one SSL_write and released before the wait below, so a reader is not shut
            // out while the socket is full.
            std::unique_lock lock(sslMu_);
            const NoSigpipe quiet;
            ERR_clear_error();
            // When this has to wait, `bytes` stays unchanged, so the retry passes the same data
            // and length, as OpenSSL demands.
            const int n = SSL_write(ssl_, bytes.data(),
                                    static_cast<int>(std::min<size_t>(bytes.size(), INT32_MAX)));
            if (n > 0) {
                bytes.remove_prefix(static_cast<size_t>(n));
                continue;
            }
            const int err = SSL_get_error(ssl_, n);
            // TLS may need input from the peer before it can write, so the wait is then for
            // readability.
            if (err == SSL_ERROR_WANT_READ) {
                want = POLLIN;
            } else if (err != SSL_ERROR_WANT_WRITE) {
                return Fail(TlsReason(err == SSL_ERROR_SYSCALL && errno != 0 ? std::strerror(errno)
                                                                             : "TLS write failed"));
            }
        }
        if (!wait(want, deadline)) return Fail("the broker takes no more data (write timed out)");
    }
    return std::nullopt;
}

// Wakes a thread polling the socket, whose next read then finds the connection ended. The
// descriptor stays open until the destructor, so its number cannot be reused under that thread.
void Stream::Shutdown() {
    ::shutdown(fd_, SHUT_RDWR);
}

}  // namespace rowferry::broker::mqtt
