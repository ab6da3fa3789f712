#pragma once
// A peer that accepts TCP connections on 127.0.0.1 and never answers: a
// database (or any server) that hangs after the handshake. Connections are
// held open until the listener is destroyed. A client with a fixed port (SQL
// Server's 1433) gets one on a loopback address of its own (OnPort).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace rowferry::testing {

class SilentListener {
  public:
    SilentListener() : SilentListener(INADDR_LOOPBACK, 0) {}

    // A listener on `port` of the first free address of 127.0.1.1 to 127.0.1.254.
    static std::unique_ptr<SilentListener> OnPort(int port) {
        for (uint32_t last = 1; last < 255; ++last) {
            try {
                return std::unique_ptr<SilentListener>(
                    new SilentListener((127U << 24) | (1U << 8) | last, port));
            } catch (const std::runtime_error&) {
            }
        }
        throw std::runtime_error("no loopback address free for port " + std::to_string(port));
    }

    SilentListener(uint32_t address, int port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(address);
        addr.sin_port = htons(static_cast<uint16_t>(port));
        socklen_t len = sizeof addr;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 64) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            ::close(fd_);
            throw std::runtime_error("cannot listen");
        }
        port_ = ntohs(addr.sin_port);
        char text[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &addr.sin_addr, text, sizeof text);
        host_ = text;
        thread_ = std::jthread([this](std::stop_token stop) {
            while (!stop.stop_requested()) {
                pollfd p{fd_, POLLIN, 0};
                if (::poll(&p, 1, 50) <= 0) continue;
                int conn = ::accept(fd_, nullptr, nullptr);
                if (conn < 0) continue;
                std::lock_guard lock(mu_);
                held_.push_back(conn);
            }
        });
    }
    ~SilentListener() {
        thread_.request_stop();
        thread_.join();
        for (int c : held_) ::close(c);
        ::close(fd_);
    }
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;

    int port() const { return port_; }
    const std::string& host() const { return host_; }
    // Connections accepted so far.
    size_t Accepted() {
        std::lock_guard lock(mu_);
        return held_.size();
    }

  private:
    int fd_ = -1;
    int port_ = 0;
    std::string host_;
    std::mutex mu_;  // guards held_
    std::vector<int> held_;
    std::jthread thread_;
};

}  // namespace rowferry::testing
