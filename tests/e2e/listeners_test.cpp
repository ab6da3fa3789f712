// The listeners of the built binary: HTTP (IPv6 literal), RPC and the
// diagnostics listener, each with its port already in use.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "support/http.h"
#include "support/process.h"

using rowferry::testing::BinaryPath;
using rowferry::testing::FreePort;
using rowferry::testing::GetWhenUp;
using rowferry::testing::PortHolder;
using rowferry::testing::Process;
using rowferry::testing::TempDir;

namespace {

// 9100 on ::1 when it is free, else any free port there.
int IPv6Port() {
    // Port 0 lets the kernel choose, so the second round works when 9100 is taken. getsockname
    // then reads back the real number, and the socket is closed before returning so that the
    // service can bind the port itself.
    for (int wanted : {9100, 0}) {
        int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
        sockaddr_in6 addr{};
        addr.sin6_family = AF_INET6;
        addr.sin6_addr = in6addr_loopback;
        addr.sin6_port = htons(static_cast<uint16_t>(wanted));
        socklen_t len = sizeof addr;
        bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0 &&
                  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
        ::close(fd);
        if (ok) return ntohs(addr.sin6_port);
    }
    // Reached when even a port of the kernel's choice cannot be bound, as on a machine without
    // ::1.
    throw std::runtime_error("no IPv6 loopback port");
}

// Tests the TCP connection alone; nothing is sent, so it says that something listens, not that it
// answers RPC.
bool CanConnect(const std::string& ip6, int port) {
    int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    ::inet_pton(AF_INET6, ip6.c_str(), &addr.sin6_addr);
    addr.sin6_port = htons(static_cast<uint16_t>(port));
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

TEST(Listeners, ServeOnIPv6LoopbackAndStopOnInterrupt) {
    TempDir dir;
    // All three listeners run in one process, so each needs a port of its own.
    int http = IPv6Port(), rpc = FreePort(), pprof = FreePort();
    Process p({BinaryPath()}, dir.path(),
              {{"SERVICE.ENABLE", "true"},
               {"SERVICE.HOST", "::1"},
               {"SERVICE.PORT", std::to_string(http)},
               {"SERVICE.RPCENABLE", "true"},
               {"SERVICE.RPCPORT", std::to_string(rpc)},
               {"SERVICE.PPROFENABLE", "true"},
               {"SERVICE.PPROFPORT", std::to_string(pprof)}});
    auto doc = GetWhenUp("::1", http, "/rowferry/swagger/doc.json");
    ASSERT_TRUE(doc) << p.Stdout() << p.Stderr();
    EXPECT_EQ(doc->status, 200);
    EXPECT_NE(doc->body.find("\"basePath\": \"/rowferry\""), std::string::npos);
    // A single attempt without waiting: the RPC port has to be listening by the time the document
    // has been served.
    EXPECT_TRUE(CanConnect("::1", rpc)) << "RPC listens on [::1]:" << rpc;

    auto metrics = GetWhenUp("127.0.0.1", pprof, "/metrics");
    ASSERT_TRUE(metrics);
    // The type line has to be present even though this test forwards no data.
    EXPECT_NE(metrics->body.find("# TYPE rowferry_rows_written_total counter\n"),
              std::string::npos);
    auto summary = GetWhenUp("127.0.0.1", pprof, "/");
    ASSERT_TRUE(summary);
    EXPECT_NE(summary->body.find("threads: "), std::string::npos) << summary->body;

    // An interrupt counts as an orderly stop: exit status 0, with the signal named in the line on
    // standard output.
    p.Signal(SIGINT);
    EXPECT_EQ(p.Wait(), 0);
    // Without a platform the forwarding passes log their failures besides.
    EXPECT_NE(p.Stdout().find("收到关闭信号{interrupt} \n"), std::string::npos) << p.Stdout();
    EXPECT_NE(p.Stderr().find("Rpc Server Port: " + std::to_string(rpc) + " level=info\n"),
              std::string::npos)
        << p.Stderr();
}

// Each case enables just one listener, so the exit status and the error line can only come from
// that one.
TEST(Listeners, PortInUse) {
    struct Case {
        const char* name;
        const char* enable;
        const char* portKey;
    } cases[] = {
        {"http", "SERVICE.ENABLE", "SERVICE.PORT"},
        {"rpc", "SERVICE.RPCENABLE", "SERVICE.RPCPORT"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        PortHolder holder(0, true);
        Process p({BinaryPath()}, dir.path(),
                  {{"SERVICE.HOST", "127.0.0.1"},
                   {c.enable, "true"},
                   {c.portKey, std::to_string(holder.port())}});
        // No signal is sent; the process has to end by itself with status 1.
        EXPECT_EQ(p.Wait(), 1) << c.name;
        // Stops after "bind: " and so leaves the wording of the system error open.
        std::string expected =
            "level=error msg=\"listen tcp 127.0.0.1:" + std::to_string(holder.port()) + ": bind: ";
        EXPECT_NE(p.Stdout().find(expected), std::string::npos) << c.name << ": " << p.Stdout();
        // The shutdown line belongs to a stop by signal and must be missing when a listener fails.
        EXPECT_EQ(p.Stdout().find("收到关闭信号"), std::string::npos) << c.name;
    }
}

// Unlike HTTP and RPC above, a diagnostics port that is taken leaves the process running.
TEST(Listeners, DiagnosticsPortInUseOnlyLogs) {
    TempDir dir;
    PortHolder holder(0, true);
    int http = FreePort();
    Process p({BinaryPath()}, dir.path(),
              {{"SERVICE.ENABLE", "true"},
               {"SERVICE.HOST", "127.0.0.1"},
               {"SERVICE.PORT", std::to_string(http)},
               {"SERVICE.PPROFENABLE", "true"},
               {"SERVICE.PPROFPORT", std::to_string(holder.port())}});
    // The text starts at the colon before the port, so the address in front of it is not fixed by
    // this test.
    EXPECT_TRUE(
        p.WaitFor(":" + std::to_string(holder.port()) + ": bind: Address already in use", false))
        << p.Stdout();
    EXPECT_NE(p.Stdout().find("level=error"), std::string::npos);
    // Requested after the bind error has been logged, so a 200 shows that HTTP is served in spite
    // of it. The status 0 after SIGTERM shows that the earlier error does not change the exit
    // status.
    auto doc = GetWhenUp("127.0.0.1", http, "/rowferry/swagger/doc.json");
    ASSERT_TRUE(doc);
    EXPECT_EQ(doc->status, 200);
    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(), 0);
}

}  // namespace
