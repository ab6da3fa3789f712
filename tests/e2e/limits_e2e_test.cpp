// The bounds of the built binary's HTTP server against hostile clients and a
// database that accepts connections and never answers.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

#include "support/http.h"
#include "support/process.h"
#include "support/silent_listener.h"

using rowferry::testing::BinaryPath;
using rowferry::testing::FreePort;
using rowferry::testing::GetWhenUp;
using rowferry::testing::Process;
using rowferry::testing::ReadAnswer;
using rowferry::testing::SilentListener;
using rowferry::testing::TempDir;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kDoc = "/rowferry/swagger/doc.json";

// rowferry serving HTTP on a free loopback port, with `env` added.
struct Service {
    // Returns only after the document has been answered with 200, so a test may connect at once.
    // `env` is taken by value and the three service settings are written last, so they replace the
    // same keys given by a caller.
    explicit Service(std::map<std::string, std::string> env = {}) : port(FreePort()) {
        env["SERVICE.ENABLE"] = "true";
        env["SERVICE.HOST"] = "127.0.0.1";
        env["SERVICE.PORT"] = std::to_string(port);
        process =
            std::make_unique<Process>(std::vector<std::string>{BinaryPath()}, dir.path(), env);
        auto doc = GetWhenUp("127.0.0.1", port, kDoc);
        if (!doc || doc->status != 200) throw std::runtime_error("rowferry did not start");
    }
    // Resident memory in KiB.
    long Rss() const {
        // The kernel writes a line such as "VmRSS:   20480 kB". Dropping the six characters of the
        // label leaves "   20480 kB", and stol skips the blanks and stops at the unit, giving
        // 20480.
        std::ifstream in("/proc/" + std::to_string(process->pid()) + "/status");
        for (std::string line; std::getline(in, line);) {
            if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
        }
        return -1;
    }
    // Opens a new connection for each call, so a 200 also shows that new clients are still
    // accepted. 0 stands for no answer at all, which no HTTP status can equal.
    int DocStatus() const {
        httplib::Client c("127.0.0.1", port);
        auto res = c.Get(kDoc);
        return res ? res->status : 0;
    }

    // Members are destroyed in reverse order: the process goes first, while the directory handed
    // to it still exists.
    TempDir dir;
    int port;
    std::unique_ptr<Process> process;
};

// The caller owns the returned descriptor and closes it.
int Connect(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        throw std::runtime_error("cannot connect");
    }
    // Bounds each single receive to 20 seconds, so a server that stays silent fails the test
    // instead of blocking it.
    timeval tv{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
}

// send may take only part of the data, so the loop goes on from `at`. MSG_NOSIGNAL turns a
// connection closed by the server into a false result; without it SIGPIPE would end the test
// program.
bool SendAll(int fd, const std::string& data) {
    for (size_t at = 0; at < data.size();) {
        ssize_t n = ::send(fd, data.data() + at, data.size() - at, MSG_NOSIGNAL);
        if (n <= 0) return false;
        at += static_cast<size_t>(n);
    }
    return true;
}

TEST(HttpLimits, ABodyOverTheLimitIsRefusedUnbufferedAndTheNextRequestIsServed) {
    Service rowferry;
    // 200 << 20 is 209,715,200 bytes, or 200 MiB.
    constexpr size_t kBody = 200u << 20;
    // 64 << 10 is 65,536 bytes, hexadecimal 10000. The size line of the chunked case below states
    // that number, so the two must change together.
    const std::string piece(64 << 10, '{');
    const struct {
        const char* name;
        std::string head;
        std::string piece;
    } cases[] = {
        {"Content-Length",
         "POST /rowferry/debug HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(kBody) +
             "\r\n\r\n",
         piece},
        {"chunked",
         "POST /rowferry/debug HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n",
         "10000\r\n" + piece + "\r\n"},
    };
    for (const auto& c : cases) {
        const long before = rowferry.Rss();
        int fd = Connect(rowferry.port);
        ASSERT_TRUE(SendAll(fd, c.head));
        // Counts body bytes only, without the chunk framing, so both cases stop at the same amount
        // if the server never closes.
        std::atomic<size_t> sent = 0;
        // The client goes on sending while the answer comes; the server closes after it.
        std::jthread writer([&] {
            while (sent < kBody && SendAll(fd, c.piece)) sent += piece.size();
        });
        // Reading has to run beside the writer: a single thread could block in send on a full
        // buffer and never reach the answer. The join comes before the close so that the writer
        // never uses a closed descriptor.
        const std::string answer = ReadAnswer(fd);
        writer.join();
        ::close(fd);
        // rfind with position 0 can match only at the start, so this tests for a prefix.
        EXPECT_EQ(answer.rfind("HTTP/1.1 413 ", 0), 0u) << c.name << ": " << answer;
        EXPECT_NE(answer.find("{\"_other\":\"Request Entity Too Large\"}"), std::string::npos)
            << c.name << ": " << answer;
        const long after = rowferry.Rss();
        // 32 * 1024 KiB is 32 MiB, far below the 200 MiB offered, so holding the whole body in
        // memory would fail here.
        EXPECT_LT(after - before, 32 * 1024)
            << c.name << ": VmRSS " << before << " -> " << after << " KiB";
        EXPECT_EQ(rowferry.DocStatus(), 200) << c.name;
    }
}

TEST(HttpLimits, TooManyOrTooLargeHeadersAreRefusedAndTheNextRequestIsServed) {
    Service rowferry;
    std::string many;
    // These 200 lines come to only about 3 KB, so this case is about the number of headers, while
    // the next one sends a single header of 102,400 characters.
    for (int i = 0; i < 200; ++i) many += "X-Header-" + std::to_string(i) + ": v\r\n";
    const struct {
        const char* name;
        std::string headers;
    } cases[] = {
        {"200 headers", many},
        {"a 100 KiB header", "X-Large: " + std::string(100 << 10, 'a') + "\r\n"},
    };
    for (const auto& c : cases) {
        int fd = Connect(rowferry.port);
        // The result is ignored because the server may answer and close before it has taken all
        // the headers; what counts is the answer.
        SendAll(fd, "GET /rowferry/swagger/doc.json HTTP/1.1\r\nHost: x\r\n" + c.headers + "\r\n");
        const std::string answer = ReadAnswer(fd);
        ::close(fd);
        EXPECT_EQ(answer.rfind("HTTP/1.1 431 Request Header Fields Too Large\r\n", 0), 0u)
            << c.name << ": " << answer.substr(0, 200);
        EXPECT_NE(answer.find("{\"_other\":\"Request Header Fields Too Large\"}"),
                  std::string::npos)
            << c.name;
        EXPECT_EQ(rowferry.DocStatus(), 200) << c.name;
    }
}

// A call without a response keeps status 0, which the tally in the test below treats as a failed
// 503.
struct Call {
    int status = 0;
    std::string body;
    Clock::duration took{};
};

// Ten `/columns` calls at once to a database that never answers.
std::vector<std::future<Call>> TenColumnsCalls(int port, int databasePort) {
    std::vector<std::future<Call>> calls;
    for (int i = 0; i < 10; ++i) {
        // launch::async starts each call at once on its own thread; a deferred one would wait for
        // get(). The ports are captured by copy because this function returns while the calls
        // still run.
        calls.push_back(std::async(std::launch::async, [=] {
            httplib::Client client("127.0.0.1", port);
            // Well above the two-second database time-out of the first test, so there the server
            // ends the call, not the client.
            client.set_read_timeout(60, 0);
            const auto start = Clock::now();
            auto res = client.Get("/rowferry/columns?driverName=mysql&host=127.0.0.1&port=" +
                                  std::to_string(databasePort) +
                                  "&username=u&password=p&dbName=d&tableName=t");
            Call c;
            c.took = Clock::now() - start;
            if (res) {
                c.status = res->status;
                c.body = res->body;
            }
            return c;
        }));
    }
    return calls;
}

TEST(HttpLimits, SilentDatabaseCallsFailAtTheirTimeOutWhileTheServerAnswersOthers) {
    const struct {
        const char* slowCalls;
        size_t failed;  // answered "连接数据库失败" after the connect time-out
        // With four slots, ten calls split into 4 that reach the database and 6 refused; the two
        // numbers must add up to ten.
        size_t busy;    // answered 503 at once
    } cases[] = {{"10", 10, 0}, {"4", 4, 6}};
    for (const auto& c : cases) {
        SilentListener database;
        Service rowferry({{"HTTP.SLOWCALLS", c.slowCalls}, {"DATABASE.CONNECTTIMEOUT", "2"}});
        auto calls = TenColumnsCalls(rowferry.port, database.port());
        // Waits until the expected calls have reached the database, so the document is requested
        // while they hang.
        ASSERT_TRUE(rowferry::testing::Eventually([&] { return database.Accepted() == c.failed; }))
            << database.Accepted();
        const auto start = Clock::now();
        EXPECT_EQ(rowferry.DocStatus(), 200);
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(1)) << "slowCalls " << c.slowCalls;
        size_t failed = 0, busy = 0;
        for (auto& f : calls) {
            Call call = f.get();
            if (call.status == 400) {
                ++failed;
                EXPECT_EQ(call.body.rfind("\"连接数据库失败: ", 0), 0u) << call.body;
                // The lower bound shows that the call lasted for the whole connect time-out of 2
                // seconds instead of failing early.
                EXPECT_GE(call.took, std::chrono::seconds(2));
                EXPECT_LT(call.took, std::chrono::seconds(6));
            } else {
                // Any status other than 400 lands here, so an unexpected one fails the next check.
                // The one-second bound tells a refusal from queueing, as a queued call would first
                // wait for a slot to come free.
                ++busy;
                EXPECT_EQ(call.status, 503);
                EXPECT_EQ(call.body,
                          "{\"_other\":\"Service Unavailable: too many database calls in flight, "
                          "try again later\"}\n");
                EXPECT_LT(call.took, std::chrono::seconds(1));
            }
        }
        EXPECT_EQ(failed, c.failed) << "slowCalls " << c.slowCalls;
        EXPECT_EQ(busy, c.busy) << "slowCalls " << c.slowCalls;
    }
}

TEST(HttpLimits, TerminationEndsTheProcessWhileDatabaseCallsHang) {
    SilentListener database;
    // With ten slots and a 60-second time-out, all ten calls are still hanging when the signal
    // arrives, so an exit within 10 seconds cannot come from the calls timing out.
    Service rowferry({{"HTTP.SLOWCALLS", "10"}, {"DATABASE.CONNECTTIMEOUT", "60"}});
    auto calls = TenColumnsCalls(rowferry.port, database.port());
    ASSERT_TRUE(rowferry::testing::Eventually([&] { return database.Accepted() == 10; }));
    EXPECT_EQ(rowferry.DocStatus(), 200);
    const auto start = Clock::now();
    rowferry.process->Signal(SIGTERM);
    EXPECT_EQ(rowferry.process->Wait(std::chrono::seconds(10)), 0);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
    // Only waits for the client threads; what they received when the process ended is not checked.
    for (auto& f : calls) f.wait();
}

}  // namespace
