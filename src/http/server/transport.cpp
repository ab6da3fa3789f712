#include "http/server/transport.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/logger/logger.h"
#include "base/text.h"

namespace rowferry::http::server {

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kChunk = 16 * 1024;
constexpr auto kLinger = std::chrono::seconds(2);
constexpr auto kIdleSlice = std::chrono::milliseconds(50);
constexpr auto kStarvedAfter = std::chrono::milliseconds(100);
constexpr size_t kPendingPerWorker = 4;

// Set while the accepting thread answers a connection that found the queue full.
thread_local bool tQueueFull = false;

int MillisUntil(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return static_cast<int>(std::max<int64_t>(0, left.count()));
}

// Waits until `fd` has `events` or the deadline passes.
bool Await(int fd, short events, Clock::time_point deadline) {
    while (true) {
        pollfd p{fd, events, 0};
        int n = ::poll(&p, 1, MillisUntil(deadline));
        if (n > 0) return true;
        if (n == 0 || errno != EINTR) return false;
    }
}

std::string_view Trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
        s.remove_suffix(1);
    }
    return s;
}

}  // namespace

// The workers of a listener and the queue of connections waiting for one.
class Workers final : public httplib::TaskQueue {
  public:
    Workers(size_t count, Guard guard) : maxPending_(count * kPendingPerWorker) {
        for (size_t i = 0; i < count; ++i) {
            threads_.emplace_back([this, guard] {
                while (auto job = Next()) guard("http worker", job);
            });
        }
    }

    void enqueue(std::function<void()> job) override {
        {
            std::lock_guard lock(mu_);
            if (pending_.size() < maxPending_) {
                pending_.push_back({std::move(job), Clock::now()});
                ready_.notify_one();
                return;
            }
        }
        // Run on the accepting thread, the connection is only answered 503.
        tQueueFull = true;
        job();
        tQueueFull = false;
    }

    void shutdown() override {
        {
            std::lock_guard lock(mu_);
            stopping_ = true;
        }
        ready_.notify_all();
        threads_.clear();
    }

    // A connection has waited a while for a worker, and none is idle (a
    // worker that is just starting or finishing is not a starved queue).
    bool Starved() {
        std::lock_guard lock(mu_);
        return !pending_.empty() && idle_ == 0 &&
               Clock::now() - pending_.front().since >= kStarvedAfter;
    }

  private:
    // The next job; empty once stopping with nothing left.
    std::function<void()> Next() {
        std::unique_lock lock(mu_);
        ++idle_;
        ready_.wait(lock, [&] { return stopping_ || !pending_.empty(); });
        --idle_;
        if (pending_.empty()) return {};
        auto job = std::move(pending_.front().job);
        pending_.pop_front();
        return job;
    }

    const size_t maxPending_;
    std::mutex mu_;  // guards the fields below
    std::condition_variable ready_;
    struct Pending {
        std::function<void()> job;
        Clock::time_point since;
    };
    std::deque<Pending> pending_;
    size_t idle_ = 0;
    bool stopping_ = false;
    std::vector<std::jthread> threads_;
};

// One accepted connection: the stream cpp-httplib reads requests from.
class Transport::Connection final : public httplib::Stream {
  public:
    Connection(socket_t sock, const http::server::Options& options)
        : sock_(sock), options_(options) {}

    // What the head of the next request asks for.
    struct Head {
        int refusal = 0;  // status to answer at once; -1: close without an answer
        std::string method;
        bool chunked = false;
    };

    // Waits for the next request; false when the connection should close.
    bool AwaitRequest(Transport& transport) {
        if (pos_ < buf_.size()) return true;
        const auto end = Clock::now() + options_.keepAliveTimeout;
        while (Clock::now() < end) {
            if (transport.svr_sock_ == INVALID_SOCKET) return false;
            if (Workers* w = transport.workers_.load(); w != nullptr && w->Starved()) return false;
            if (Await(sock_, POLLIN, std::min(end, Clock::now() + kIdleSlice))) return Fill();
        }
        return false;
    }

    // Reads the head into the buffer and sets what may be read of the request.
    Head ReadHead() {
        buf_.erase(0, pos_);
        pos_ = 0;
        deadline_ = Clock::now() + options_.readTimeout;
        dispatched = overLimit = timedOut = false;
        size_t end = std::string::npos;
        while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
            if (buf_.size() > options_.maxHeaderBytes) return Refused(431);
            if (!Fill()) return Refused(buf_.empty() ? -1 : 408);
        }
        const size_t headLen = end + 4;
        if (headLen > options_.maxHeaderBytes) return Refused(431);
        const std::string_view head(buf_.data(), headLen);
        if (static_cast<size_t>(std::count(head.begin(), head.end(), '\n')) >
            options_.maxHeaderCount + 2) {
            return Refused(431);
        }
        Head h;
        h.method = std::string(head.substr(0, head.find(' ')));
        std::string length, encoding, transfer;
        for (size_t at = head.find('\n') + 1; at < headLen;) {
            size_t eol = head.find('\n', at);
            std::string_view line = head.substr(at, eol - at);
            at = eol + 1;
            size_t colon = line.find(':');
            if (colon == std::string_view::npos) continue;
            const std::string name = base::text::ToLower(line.substr(0, colon));
            std::string* first = name == "content-length"      ? &length
                                 : name == "content-encoding"  ? &encoding
                                 : name == "transfer-encoding" ? &transfer
                                                               : nullptr;
            if (first != nullptr && first->empty()) *first = Trim(line.substr(colon + 1));
        }
        // As cpp-httplib reads them: chunked first, then the length.
        h.chunked = base::text::ToLower(transfer) == "chunked";
        const uint64_t bodyLen = h.chunked ? 0 : std::strtoull(length.c_str(), nullptr, 10);
        const bool hasBody = h.chunked || bodyLen > 0;
        if (bodyLen > options_.maxBodyBytes) return Refused(413, h.method);
        if (hasBody && !encoding.empty() && base::text::ToLower(encoding) != "identity") {
            return Refused(415, h.method);
        }
        chunked_ = h.chunked;
        left_ = headLen + (h.chunked ? 2 * options_.maxBodyBytes + kChunk : bodyLen);
        return h;
    }

    // Bytes of the request's head or body not yet read by cpp-httplib.
    bool Unread() const { return !chunked_ && left_ > 0; }

    // Answers `answer` on the socket and ends the request.
    void Write(const Response& answer) {
        std::string out = fmt::format("HTTP/1.1 {} {}\r\n", answer.status, Reason(answer.status));
        for (const auto& [name, value] : answer.headers) out += name + ": " + value + "\r\n";
        out += fmt::format("Content-Length: {}\r\nConnection: close\r\n\r\n", answer.body.size());
        out += answer.body;
        for (size_t at = 0; at < out.size();) {
            ssize_t n = write(out.data() + at, out.size() - at);
            if (n <= 0) break;
            at += static_cast<size_t>(n);
        }
    }

    // Closes the connection; with `drain`, reads what the client still sends
    // for a while first, so that it reads the answer before the close.
    void Close(bool drain) {
        if (drain) {
            ::shutdown(sock_, SHUT_WR);
            const auto end = Clock::now() + kLinger;
            char scrap[kChunk];
            while (Await(sock_, POLLIN, end) && ::recv(sock_, scrap, sizeof scrap, 0) > 0) {
            }
        }
        ::shutdown(sock_, SHUT_RDWR);
        ::close(sock_);
    }

    // ---- httplib::Stream ----
    bool is_readable() const override {
        return pos_ < buf_.size() || Await(sock_, POLLIN, deadline_);
    }
    bool is_writable() const override {
        return Await(sock_, POLLOUT, Clock::now() + options_.readTimeout);
    }
    ssize_t read(char* ptr, size_t size) override {
        if (left_ == 0) {
            if (!chunked_) return 0;
            overLimit = true;
            return -1;
        }
        if (pos_ == buf_.size()) {
            buf_.clear();
            pos_ = 0;
            if (!Fill()) return -1;
        }
        const size_t n = std::min({size, left_, buf_.size() - pos_});
        std::memcpy(ptr, buf_.data() + pos_, n);
        pos_ += n;
        left_ -= n;
        return static_cast<ssize_t>(n);
    }
    ssize_t write(const char* ptr, size_t size) override {
        if (!is_writable()) return -1;
        return ::send(sock_, ptr, size, MSG_NOSIGNAL);
    }
    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        Address(::getpeername, ip, port);
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        Address(::getsockname, ip, port);
    }
    socket_t socket() const override { return sock_; }

    bool dispatched = false;  // the router answered the current request
    bool overLimit = false;   // the chunked body needed more than its budget
    bool timedOut = false;    // the request did not arrive within readTimeout

  private:
    Head Refused(int code, std::string method = "GET") {
        Head h;
        h.refusal = code;
        h.method = std::move(method);
        return h;
    }

    // Reads what the socket has into the buffer, waiting until the deadline.
    bool Fill() {
        if (!Await(sock_, POLLIN, deadline_ == Clock::time_point{} ? Clock::now() : deadline_)) {
            timedOut = true;
            return false;
        }
        char chunk[kChunk];
        ssize_t n = ::recv(sock_, chunk, sizeof chunk, 0);
        if (n <= 0) return false;
        buf_.append(chunk, static_cast<size_t>(n));
        return true;
    }

    template <class Query>
    void Address(Query query, std::string& ip, int& port) const {
        sockaddr_storage addr{};
        socklen_t len = sizeof addr;
        if (query(sock_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return;
        char text[INET6_ADDRSTRLEN] = "";
        if (addr.ss_family == AF_INET) {
            auto* a = reinterpret_cast<sockaddr_in*>(&addr);
            ::inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
            port = ntohs(a->sin_port);
        } else if (addr.ss_family == AF_INET6) {
            auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
            ::inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
            port = ntohs(a->sin6_port);
        }
        ip = text;
    }

    const socket_t sock_;
    const http::server::Options& options_;
    std::string buf_;  // received, not yet read from pos_ on
    size_t pos_ = 0;
    size_t left_ = 0;  // what cpp-httplib may still read of the current request
    bool chunked_ = false;
    Clock::time_point deadline_{};
};

namespace {
// The connection the calling worker serves.
thread_local Transport::Connection* tConn = nullptr;
}  // namespace

Transport::Transport(http::server::Options options, Dispatcher dispatch, ErrorAnswer error)
    : options_(std::move(options)), dispatch_(std::move(dispatch)), error_(std::move(error)) {
    const size_t workers = std::max<size_t>(options_.workers, 1);
    Guard guard = options_.guard;
    new_task_queue = [this, workers, guard] {
        auto* w = new Workers(workers, guard);
        workers_ = w;
        return w;
    };
    set_keep_alive_max_count(options_.keepAliveRequests);
    set_keep_alive_timeout(options_.keepAliveTimeout.count());
    // The answers to requests cpp-httplib refuses by itself (a bad request
    // line, an unknown method) and to bodies our stream cut off.
    set_error_handler(
        HandlerWithResponse([this](const httplib::Request& req, httplib::Response& res) {
            if (tConn == nullptr || tConn->dispatched) return HandlerResponse::Unhandled;
            const int code = tConn->overLimit ? 413 : tConn->timedOut ? 408 : res.status;
            Fill(error_(code, req), res);
            return HandlerResponse::Handled;
        }));
    auto handle = [this](const httplib::Request& req, httplib::Response& res) {
        if (tConn != nullptr) tConn->dispatched = true;
        // A chunked body stays within twice the limit; its decoded size is checked here.
        if (req.body.size() > options_.maxBodyBytes) {
            Fill(error_(413, req), res);
            return;
        }
        dispatch_(req, res);
    };
    const std::string all = ".*";
    Get(all, handle);
    Post(all, handle);
    Put(all, handle);
    Patch(all, handle);
    Delete(all, handle);
    Options(all, handle);
}

const char* Transport::Reason(int code) {
    switch (code) {
        case 400:
            return "Bad Request";
        case 404:
            return "Not Found";
        case 408:
            return "Request Timeout";
        case 413:
            return "Request Entity Too Large";
        case 414:
            return "Request-URI Too Long";
        case 415:
            return "Unsupported Media Type";
        case 431:
            return "Request Header Fields Too Large";
        case 503:
            return "Service Unavailable";
        default:
            return "Error";
    }
}

void Transport::Fill(Response answer, httplib::Response& response) {
    response.status = answer.status;
    std::string contentType;
    for (const auto& [name, value] : answer.headers) {
        if (CaseLess{}(name, "Content-Type") || CaseLess{}("Content-Type", name)) {
            response.headers.emplace(name, value);
        } else {
            contentType = value;
        }
    }
    if (answer.body.empty()) {
        if (!contentType.empty()) response.headers.emplace("Content-Type", contentType);
        return;
    }
    // Handing the body over as a sized content provider keeps the transport
    // from compressing it on its own: compression is the Gzip layer's choice.
    auto body = std::make_shared<std::string>(std::move(answer.body));
    response.set_content_provider(body->size(), contentType,
                                  [body](size_t offset, size_t length, httplib::DataSink& sink) {
                                      return sink.write(body->data() + offset, length);
                                  });
}

void Transport::SetBacklog(int count) {
    if (svr_sock_ != INVALID_SOCKET) ::listen(svr_sock_, count);
}

bool Transport::process_and_close_socket(socket_t sock) {
    Connection conn(sock, options_);
    if (tQueueFull) {
        httplib::Request req;
        req.method = "GET";
        conn.Write(error_(503, req));
        conn.Close(false);
        return true;
    }
    tConn = &conn;
    Serve(conn);
    tConn = nullptr;
    return true;
}

void Transport::Serve(Connection& conn) {
    bool drain = false;
    for (size_t served = 0; served < options_.keepAliveRequests; ++served) {
        if (!conn.AwaitRequest(*this)) break;
        Connection::Head head = conn.ReadHead();
        if (head.refusal < 0) break;
        if (head.refusal > 0) {
            httplib::Request req;
            req.method = head.method;
            conn.Write(error_(head.refusal, req));
            drain = true;
            break;
        }
        // A chunked request ends its connection: where its body ends is
        // known to cpp-httplib only.
        const bool last = head.chunked || served + 1 == options_.keepAliveRequests;
        bool closed = false;
        bool ok = process_request(conn, last, closed, nullptr);
        if (!ok || closed || last || !conn.dispatched || conn.Unread()) {
            drain = conn.Unread() || conn.overLimit;
            break;
        }
    }
    conn.Close(drain);
}

}  // namespace rowferry::http::server
