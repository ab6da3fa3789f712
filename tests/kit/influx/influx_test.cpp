// InfluxDB clients without a server: line protocol, address checks, the UDP
// datagrams, and which clients Init makes.
#include "kit/influx/influx.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/config.h"

namespace rowferry::kit::influx {
namespace {

using namespace std::chrono;

TEST(InfluxLine, EncodesPoints) {
    const auto t = system_clock::time_point(seconds(1700000000));
    struct Case {
        Point point;
        std::string precision;
        std::string line;
    };
    // The same instant is written in the unit asked for: 1700000000 for "s", with three more zeros
    // for "ms" and nine for "ns". Integers get the suffix i, a tag with an empty value is left
    // out, a point without a time ends after its fields, and 1e21 is spelled out without an
    // exponent.
    const std::vector<Case> cases{
        {{"cpu", {{"host", "a"}}, {{"value", 1.5}}, t},
         "ns",
         "cpu,host=a value=1.5 1700000000000000000"},
        {{"cpu", {}, {{"n", int64_t{-3}}, {"ok", true}}, t}, "s", "cpu n=-3i,ok=true 1700000000"},
        {{"my m,x", {{"t k", "v=,"}}, {{"f", std::string("say \"hi\" \\")}}, std::nullopt},
         "ns",
         "my\\ m\\,x,t\\ k=v\\=\\, f=\"say \\\"hi\\\" \\\\\""},
        {{"m", {{"empty", ""}}, {{"big", 1e21}}, t},
         "ms",
         "m big=1000000000000000000000 1700000000000"},
    };
    for (const auto& c : cases) {
        auto line = c.point.Line(c.precision);
        ASSERT_TRUE(line) << line.error().message;
        EXPECT_EQ(*line, c.line);
    }
}

TEST(InfluxLine, RefusesPointsTheServerWouldRefuse) {
    // In order: no fields, no measurement name, a field that is not a number, and a precision that
    // does not exist. Each has to fail on its own, so the other parts are valid.
    EXPECT_FALSE((Point{"m", {}, {}, std::nullopt}.Line()));
    EXPECT_FALSE((Point{"", {}, {{"v", 1.0}}, std::nullopt}.Line()));
    EXPECT_FALSE((Point{"m", {}, {{"v", std::nan("")}}, std::nullopt}.Line()));
    EXPECT_FALSE((Point{"m", {}, {{"v", 1.0}}, system_clock::now()}.Line("weeks")));
}

TEST(InfluxHTTP, ChecksTheAddressOnly) {
    auto make = [](const std::string& addr) {
        HTTPConfig c;
        c.addr = addr;
        return HTTP::New(c);
    };
    // Nothing needs to listen there. Creating the client succeeds without contacting the server.
    EXPECT_TRUE(make("http://127.0.0.1:1"));
    EXPECT_TRUE(make("http://[::1]:8086"));
    // A blank in the host, a scheme other than HTTP, and a port beyond 65535.
    for (const char* bad : {"http://a b:8086", "ftp://host:21", "http://host:99999999"}) {
        EXPECT_FALSE(make(bad)) << bad;
    }
}

// A bound loopback datagram socket standing in for the server's UDP listener.
struct Receiver {
    // Member initialisers run before the constructor body, so the socket exists by the time it is
    // bound.
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    int port = 0;
    Receiver() {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        // The port stays zero from the initialisation, so the system picks a free one, and reading
        // the socket's name back reveals it.
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(a);
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~Receiver() { ::close(fd); }
    // Waits up to five seconds for a datagram and returns "" if none comes, so a lost payload
    // shows up as a failed comparison instead of a hang.
    std::string Next() {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 5000) != 1) return "";
        // Larger than any UDP payload can be, so nothing is cut off.
        char buf[65536];
        auto n = ::recv(fd, buf, sizeof buf, 0);
        return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
    }
};

TEST(InfluxUDP, SplitsPointsIntoPayloads) {
    Receiver server;
    // With three lines of 17 bytes the total is 51, over the limit of 40, so the batch has to be
    // split, and only between lines.
    auto udp = UDP::New({.addr = "127.0.0.1:" + std::to_string(server.port), .payloadSize = 40});
    ASSERT_TRUE(udp) << udp.error().message;
    BatchPoints batch;
    for (int i = 0; i < 3; ++i) {
        batch.points.push_back({"temperature", {}, {{"v", int64_t{i}}}, std::nullopt});
    }
    ASSERT_FALSE((*udp)->Write(batch));
    // Each line is 17 bytes: two fit into a payload of 40.
    EXPECT_EQ(server.Next(), "temperature v=0i\ntemperature v=1i\n");
    EXPECT_EQ(server.Next(), "temperature v=2i\n");
    EXPECT_FALSE((*udp)->Close());
}

TEST(InfluxUDP, UnresolvableHostFails) {
    // The .invalid domain is reserved and never resolves, so the failure does not depend on the
    // network.
    auto udp = UDP::New({.addr = "no-such-host.invalid:8089"});
    ASSERT_FALSE(udp);
    // Only the start of the message is compared, since the resolver's wording differs between
    // systems.
    EXPECT_NE(udp.error().message.find("dial udp no-such-host.invalid:8089"), std::string::npos);
}

void Configure(const std::string& host, const std::string& mode) {
    testing::SetConfig("influx.enable", "true");
    testing::SetConfig("influx.host", host);
    testing::SetConfig("influx.mode", mode);
    testing::SetConfig("influx.db", "tsdb");
}

TEST(InfluxInit, MakesTheUDPClientOnlyForExactlyUdp) {
    // The upper-case "UDP" is the telling case: the comparison is exact, so it gets the HTTP
    // client alone, while Mode keeps the text as written.
    for (const auto& [mode, udp] : std::vector<std::pair<std::string, bool>>{
             {"http", false}, {"UDP", false}, {"udp", true}}) {
        Configure("127.0.0.1", mode);
        Init();
        EXPECT_TRUE(Client) << mode;
        EXPECT_EQ(UDPClient != nullptr, udp) << mode;
        EXPECT_EQ(Mode, mode);
        EXPECT_EQ(DB, "tsdb");
        Close();
        // The clients are globals. Without the resets, a client left from one round could satisfy
        // the checks of the next.
        Client.reset();
        UDPClient.reset();
    }
}

TEST(InfluxInit, MalformedAddressIsFatal) {
    Configure("bad host", "http");
    // Runs Init in a child process, because it is expected to end the process with code 1. The
    // text is matched against the child's stderr.
    EXPECT_EXIT(Init(), ::testing::ExitedWithCode(1), "Influx HTTP客户端创建错误: ");
}

TEST(InfluxInit, UnresolvableUDPHostIsFatal) {
    Configure("no-such-host.invalid", "udp");
    // The HTTP client is built from the same host without looking it up, so the failure comes from
    // the UDP client, as the message shows.
    EXPECT_EXIT(Init(), ::testing::ExitedWithCode(1), "Influx UDP客户端创建错误: dial udp");
}

}  // namespace
}  // namespace rowferry::kit::influx
