// The transport's bounds on a http::server::Server with small limits, driven by raw
// sockets: refusals in the error envelope, time-outs, keep-alive connections
// that give their worker up, and the in-flight limit of slow routes.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <latch>

#include "http/errors/errors.h"
#include "http/server/server.h"
#include "support/eventually.h"
#include "support/http.h"

using namespace rowferry;

using rowferry::testing::Serving;
using Clock = std::chrono::steady_clock;

namespace {

// Each bound is low enough to be crossed with a short request. The one-second read time-out stays
// well below the ten seconds a test socket waits, so the server's refusal arrives before the
// client gives up. Designated initializers have to follow the order in which Options declares its
// members.
http::server::Options Small() {
    return {.maxBodyBytes = 1024,
            .maxHeaderCount = 5,
            .maxHeaderBytes = 512,
            .keepAliveTimeout = std::chrono::seconds(5),
            .keepAliveRequests = 3,
            .readTimeout = std::chrono::seconds(1),
            .workers = 2,
            .guard = {}};
}

// The constructor registers the route but does not listen. A test sets `serving` first, because
// Connect, and Once through it, read the port from it.
class Limits : public ::testing::Test {
  protected:
    Limits() : server(Small()) {
        server.SetErrorHandler(rowferry::http::errors::HTTPErrorHandler);
        // Answers any method with the request's body, so a test can see which bytes the server
        // took in; a GET gets an empty body.
        server.Add("*", "/echo", [](http::server::Context& c) -> http::server::Err {
            c.String(200, c.Body());
            return nullptr;
        });
    }
    // Returns an open socket that the caller has to close. The check is an EXPECT because the
    // ASSERT macros return without a value and do not compile in a function that has a result.
    int Connect() const {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<uint16_t>(serving->port()));
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        // Bounds each read, so a server that stays silent fails the test after ten seconds instead
        // of hanging it.
        timeval tv{10, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        return fd;
    }
    // Sends `request` on `fd` and reads until the answer's body is complete.
    static std::string Exchange(int fd, const std::string& request) {
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        // The server may refuse and close before the whole request is sent. MSG_NOSIGNAL turns the
        // SIGPIPE this could raise, which would end the process, into a failed send, and the
        // answer is still read.
        return rowferry::testing::ReadAnswer(fd);
    }
    std::string Once(const std::string& request) const {
        int fd = Connect();
        std::string answer = Exchange(fd, request);
        ::close(fd);
        return answer;
    }

    http::server::Server server;
    // Declared after `server` and so destroyed before it, which ends the serving while the server
    // still exists.
    std::unique_ptr<Serving> serving;
};

TEST_F(Limits, RequestsOverABoundAreRefusedInTheEnvelopeAndTheNextIsServed) {
    serving = std::make_unique<Serving>(server);
    std::string sixHeaders;
    // Six headers, one more than the limit of five.
    for (int i = 0; i < 6; ++i) sixHeaders += "X-" + std::to_string(i) + ": v\r\n";
    // The first case sends no body: the announced 1025 bytes are enough for a refusal. The chunked
    // one announces no total, so the limit has to hold while reading; its chunk size 800 is
    // hexadecimal for 2048, twice the limit. The last promises 100 bytes, sends 9 and keeps the
    // connection open until the read time-out ends the wait.
    const struct {
        const char* name;
        std::string request;
        int status;
        std::string message;
    } cases[] = {
        {"length over the limit", "POST /echo HTTP/1.1\r\nContent-Length: 1025\r\n\r\n", 413,
         "Request Entity Too Large"},
        {"chunked over the limit",
         "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n800\r\n" +
             std::string(2048, 'a') + "\r\n0\r\n\r\n",
         413, "Request Entity Too Large"},
        {"six headers", "GET /echo HTTP/1.1\r\n" + sixHeaders + "\r\n", 431,
         "Request Header Fields Too Large"},
        {"a head over 512 bytes",
         "GET /echo HTTP/1.1\r\nX-A: " + std::string(600, 'a') + "\r\n\r\n", 431,
         "Request Header Fields Too Large"},
        {"an encoded body",
         "POST /echo HTTP/1.1\r\nContent-Encoding: gzip\r\nContent-Length: 4\r\n\r\nabcd", 415,
         "Unsupported Media Type"},
        {"a body shorter than its length",
         "POST /echo HTTP/1.1\r\nContent-Length: 100\r\n\r\nonly this", 408, "Request Timeout"},
    };
    for (const auto& c : cases) {
        const std::string answer = Once(c.request);
        EXPECT_EQ(answer.rfind("HTTP/1.1 " + std::to_string(c.status) + " ", 0), 0u)
            << c.name << ": " << answer;
        EXPECT_NE(answer.find("{\"_other\":\"" + c.message + "\"}"), std::string::npos)
            << c.name << ": " << answer;
        // A plain request on a new connection shows that the refusal did not cost the server its
        // ability to answer.
        const std::string next = Once("POST /echo HTTP/1.1\r\nContent-Length: 2\r\n\r\nok");
        EXPECT_EQ(next.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << c.name << ": " << next;
        EXPECT_EQ(next.substr(next.size() - 2), "ok") << c.name;
    }
}

// A body of exactly 1024 bytes is still within the limit. Both requests go out in one write, so
// the second may already be waiting while the first is handled.
TEST_F(Limits, ABodyWithinTheLimitAndPipelinedRequestsAreServedOnOneConnection) {
    serving = std::make_unique<Serving>(server);
    int fd = Connect();
    const std::string body(1024, 'b');
    std::string answers =
        Exchange(fd, "POST /echo HTTP/1.1\r\nContent-Length: 1024\r\n\r\n" + body +
                         "POST /echo HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc");
    char buf[4096];
    // Exchange stops once the first answer is complete, with or without parts of the second, so
    // the rest is read here. The first body is all "b" and cannot match early; a closed connection
    // or the receive time-out ends the loop.
    while (answers.find("\r\n\r\nabc") == std::string::npos) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        answers.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    EXPECT_EQ(answers.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
    // The second status line has to follow the first body directly, with no stray byte between the
    // two answers.
    EXPECT_NE(answers.find("\r\n\r\n" + body + "HTTP/1.1 200 OK\r\n"), std::string::npos);
    EXPECT_EQ(answers.substr(answers.size() - 7), "\r\n\r\nabc");
}

// Two idle connections match the two workers. If each kept its worker, the next request would wait
// for the keep-alive time-out of five seconds; an answer within one second shows that a worker was
// given up.
TEST_F(Limits, IdleKeptAliveConnectionsGiveTheirWorkersUp) {
    serving = std::make_unique<Serving>(server);
    // Both workers hold a kept-alive connection that waits for its next request.
    int idle[2] = {Connect(), Connect()};
    for (int fd : idle) {
        const std::string answer = Exchange(fd, "GET /echo HTTP/1.1\r\n\r\n");
        EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
    }
    const auto start = Clock::now();
    EXPECT_EQ(Once("GET /echo HTTP/1.1\r\n\r\n").rfind("HTTP/1.1 200", 0), 0u);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(1));
    for (int fd : idle) ::close(fd);
}

TEST(InFlight, OneCallOverTheLimitIsAnswered503AtOnceAndOtherRoutesAreServed) {
    http::server::Server server;
    server.SetErrorHandler(rowferry::http::errors::HTTPErrorHandler);
    std::latch release(1);
    // Atomic because the handler raises it on a server thread while the test reads it on its own.
    std::atomic<int> entered = 0;
    // One limiter wraps both slow routes, so they share its single slot: a call held in /slow
    // makes /other-slow busy.
    auto slow = http::server::InFlight(1, "busy");
    server.Add("GET", "/slow", slow([&](http::server::Context& c) -> http::server::Err {
                   ++entered;
                   release.wait();
                   c.String(200, "done");
                   return nullptr;
               }));
    server.Add("GET", "/other-slow", slow([](http::server::Context& c) -> http::server::Err {
                   c.String(200, "unreached");
                   return nullptr;
               }));
    server.Add("GET", "/fast", [](http::server::Context& c) -> http::server::Err {
        c.String(200, "fast");
        return nullptr;
    });
    Serving serving(server);
    // The call blocks until the latch opens, so it needs a thread of its own.
    auto first = std::async(std::launch::async, [&] { return serving.Client().Get("/slow"); });
    // Waits until the handler is running and the slot is surely taken; otherwise the next call
    // could get the slot itself.
    ASSERT_TRUE(rowferry::testing::Eventually([&] { return entered == 1; }));
    auto busy = serving.Client().Get("/other-slow");
    ASSERT_TRUE(busy);
    EXPECT_EQ(busy->status, 503);
    EXPECT_EQ(busy->body, "{\"_other\":\"busy\"}\n");
    // This route is not wrapped, so it answers while the slot is still held.
    auto fast = serving.Client().Get("/fast");
    ASSERT_TRUE(fast);
    EXPECT_EQ(fast->body, "fast");
    // Has to come before first.get(), which would otherwise wait for a handler that is itself
    // waiting for the latch.
    release.count_down();
    auto done = first.get();
    ASSERT_TRUE(done);
    EXPECT_EQ(done->body, "done");
    // The slot is free again.
    EXPECT_EQ(serving.Client().Get("/other-slow")->status, 200);
}

}  // namespace
