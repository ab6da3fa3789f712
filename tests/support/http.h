#pragma once
// Helpers for HTTP tests: a http::server::Server serving on a free loopback port for
// the test's lifetime, free ports, waiting for a listener, and gunzip.

#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include "http/server/server.h"

namespace rowferry::testing {

// Serves `server` on 127.0.0.1 and a free port until destroyed.
class Serving {
  public:
    explicit Serving(http::server::Server& server) : server_(server) {
        auto bound = server_.Bind("127.0.0.1", 0);
        if (!bound) throw std::runtime_error(bound.error().message);
        port_ = *bound;
        // The listener is open once bound: clients may connect at once.
        task_ = std::jthread([this] { server_.Serve(); });
    }
    ~Serving() { server_.Close(); }
    int port() const { return port_; }
    // A client that neither asks for nor undoes compression by itself.
    httplib::Client Client() const {
        httplib::Client c("127.0.0.1", port_);
        c.set_decompress(false);
        return c;
    }

  private:
    http::server::Server& server_;
    int port_ = 0;
    std::jthread task_;
};

// A TCP socket listening on `port` of 127.0.0.1 (0: a free one), kept open
// until destroyed, to hold a port in use; `shareable` sets SO_REUSEPORT.
class PortHolder {
  public:
    explicit PortHolder(int port = 0, bool shareable = false) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        int yes = 1;
        if (shareable) ::setsockopt(fd_, SOL_SOCKET, SO_REUSEPORT, &yes, sizeof yes);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<uint16_t>(port));
        socklen_t len = sizeof addr;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 4) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            throw std::runtime_error("cannot hold a port");
        }
        port_ = ntohs(addr.sin_port);
    }
    ~PortHolder() { ::close(fd_); }
    PortHolder(const PortHolder&) = delete;
    PortHolder& operator=(const PortHolder&) = delete;
    int port() const { return port_; }

  private:
    int fd_ = -1;
    int port_ = 0;
};

// GET `path` of `host`:`port`, repeated until it answers 200 (the listener is
// up) or 20 seconds pass; the last answer.
inline httplib::Result GetWhenUp(const std::string& host, int port, const std::string& path) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    httplib::Client client(host, port);
    while (true) {
        auto res = client.Get(path);
        if ((res && res->status == 200) || std::chrono::steady_clock::now() > end) return res;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// A port that was free a moment ago.
// One HTTP answer read from a socket: its head and the body of its
// Content-Length.
inline std::string ReadAnswer(int fd) {
    std::string in;
    char buf[4096];
    size_t end = std::string::npos;
    while ((end = in.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return in;
        in.append(buf, static_cast<size_t>(n));
    }
    const auto at = in.find("Content-Length: ");
    const size_t length = at == std::string::npos ? 0 : std::stoul(in.substr(at + 16));
    while (in.size() < end + 4 + length) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        in.append(buf, static_cast<size_t>(n));
    }
    return in;
}

inline int FreePort() {
    return PortHolder().port();
}

inline std::string Gunzip(const std::string& data) {
    z_stream zs{};
    if (inflateInit2(&zs, 15 + 16) != Z_OK) throw std::runtime_error("inflateInit2");
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    std::string out;
    char buf[16384];
    int rc = Z_OK;
    while (rc == Z_OK) {
        zs.next_out = reinterpret_cast<Bytef*>(buf);
        zs.avail_out = sizeof buf;
        rc = inflate(&zs, Z_NO_FLUSH);
        out.append(buf, sizeof buf - zs.avail_out);
    }
    inflateEnd(&zs);
    if (rc != Z_STREAM_END) throw std::runtime_error("not gzip data");
    return out;
}

}  // namespace rowferry::testing
