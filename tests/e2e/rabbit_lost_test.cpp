// A running rowferry whose RabbitMQ connection goes away while it forwards
// realtime data from it ends with status 1 and the fatal line, as after an MQTT
// loss. The broker is a private RabbitMQ of this test, so that stopping it
// disturbs no other test.
#include <gtest/gtest.h>

#include <cstdio>
#include <optional>

#include "base/text.h"
#include "broker/rabbit/rabbit.h"
#include "e2e/forward_support.h"
#include "support/private_servers.h"

namespace rowferry::testing {
namespace {

using broker::rabbit::AmqpChannel;
using broker::rabbit::AmqpConnection;

// Runs curl against the broker's management interface; its standard output.
std::string Api(const PrivateServers& s, const std::string& method, const std::string& path) {
    // With -f, curl ends with a non-zero status on an HTTP error, and the check of pclose turns
    // that into an exception. The path goes into the URL as it is, so callers must encode names
    // beforehand.
    const std::string cmd = "curl -sf -X " + method + " -u '" + s.Get("RABBIT_USER") + ":" +
                            s.Get("RABBIT_PASSWORD") +
                            "' 'http://127.0.0.1:" + s.Get("RABBIT_API_PORT") + path + "'";
    std::string out;
    FILE* f = popen(cmd.c_str(), "r");
    if (f == nullptr) throw std::runtime_error("cannot run curl");
    char buf[4096];
    // The output is read to its end before pclose. Otherwise curl could block on a full pipe or
    // fail while writing.
    for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
    if (pclose(f) != 0) throw std::runtime_error("management request failed: " + path);
    return out;
}

std::string PercentEncode(const std::string& text) {
    std::string out;
    // The bytes are taken as unsigned because isalnum is undefined for negative values, and
    // because a negative char would print as more than two hex digits.
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_') {
            out += static_cast<char>(c);
        } else {
            // Four bytes hold the percent sign, two hex digits and the terminating zero. As an
            // example, "1:2 -> 3" becomes "1%3A2%20-%3E%203".
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            out += hex;
        }
    }
    return out;
}

// Publishes a message of `uid` on the broker of `broker` until `table` holds
// its row, which shows that the record has subscribed.
void PublishUntilForwarded(const broker::rabbit::Params& broker, const std::string& uid,
                           const std::string& table, const Forwarder& rowferry) {
    auto conn = AmqpConnection::Open(broker);
    ASSERT_TRUE(conn.ok()) << conn.error().text();
    auto ch = (*conn)->OpenChannel();
    ASSERT_TRUE(ch.ok()) << ch.error().text();
    // The result is an error that is false on success. Declaring an exchange that already exists
    // works only with matching properties, so these must agree with what the service declares.
    ASSERT_FALSE((*ch)->ExchangeDeclare("data", "topic", true, false, false));
    const bool forwarded = Eventually(
        [&] {
            // A topic exchange drops a message that no bound queue wants. Messages sent before the
            // record has subscribed are therefore lost, and the publishing has to be repeated.
            EXPECT_FALSE((*ch)->Publish("data", "data." + uid, false, false, "text/plain", 1,
                                        DataMessage(uid, {{"t1", 7}})));
            // The inner wait gives each message up to half a second to arrive before the next is
            // sent, while the outer one limits the whole attempt to about 30 seconds.
            return Eventually([&] { return Count(kMariaDB, table + " WHERE v = 7") > 0; }, 500ms);
        },
        30s);
    ASSERT_TRUE(forwarded) << rowferry.Log();
    // The test's own connection is closed here, so the later loss concerns the connection of
    // rowferry.
    ASSERT_FALSE((*conn)->Close());
}

struct Loss {
    const char* name;
    bool stopBroker;    // else the broker closes every connection
    const char* cause;  // a part of the fatal line's cause
};

// GoogleTest finds this function by its name and argument type and prints the case by its name
// instead of its raw bytes.
void PrintTo(const Loss& l, std::ostream* os) {
    *os << l.name;
}

class RabbitLost : public ::testing::TestWithParam<Loss> {};

TEST_P(RabbitLost, EndsRowferryWithStatus1AndTheFatalLine) {
    const Loss loss = GetParam();
    // The optional lets the test destroy the servers in the middle of its run, which is how the
    // broker is stopped.
    std::optional<PrivateServers> servers(std::in_place, "rabbitmq");
    // Each case has a table of its own, so rows of one cannot pass for rows of the other.
    const std::string table = std::string("fwd_rabbit_lost_") + loss.name;
    Exec(kMariaDB, "DROP TABLE IF EXISTS " + table);
    Exec(kMariaDB, "CREATE TABLE " + table + " (id INT AUTO_INCREMENT PRIMARY KEY, v DOUBLE)");
    const std::string uid = "u-rl-" + base::text::GetRandomString(6);
    PlatformSim sim(Fixture(
        Json::array({Record("r-rabbit-lost", SettingsOf(kMariaDB), table,
                            {{"messageType", "realData"}, {"tags", {Mapping("v", "t1", uid)}}})})));

    broker::rabbit::Params broker;
    broker.host = "127.0.0.1";
    broker.port = std::stoll(servers->Get("RABBIT_PORT"));
    broker.username = servers->Get("RABBIT_USER");
    broker.password = servers->Get("RABBIT_PASSWORD");
    broker.vhost = servers->Get("RABBIT_VHOST");
    Forwarder rowferry(sim, ServicePort("MQTT_PORT"), "info",
                       {{"DATA.ACTION", "rabbit"},
                        {"RABBIT.ENABLE", "true"},
                        {"RABBIT.HOST", broker.host},
                        {"RABBIT.PORT", std::to_string(broker.port)},
                        {"RABBIT.USERNAME", broker.username},
                        {"RABBIT.PASSWORD", broker.password},
                        {"RABBIT.VHOST", broker.vhost}});

    // Forwarding: published until a row shows that the record has subscribed.
    ASSERT_NO_FATAL_FAILURE(PublishUntilForwarded(broker, uid, table, rowferry));
    // A process that had already ended would make the checks of its exit status below say nothing
    // about the loss.
    ASSERT_FALSE(rowferry.Wait(0ms).has_value()) << rowferry.Log();

    if (loss.stopBroker) {
        // Destroying the object stops the private broker while rowferry is still connected to it.
        servers.reset();
    } else {
        // The management interface lists connections a few seconds late.
        std::vector<std::string> names;
        // The list may be empty at first, so it is asked for again until it names at least one
        // connection.
        ASSERT_TRUE(Eventually(
            [&] {
                for (const auto& c : Json::parse(Api(*servers, "GET", "/api/connections"))) {
                    names.push_back(c.at("name"));
                }
                return !names.empty();
            },
            30s));
        // Connection names can contain spaces and other characters that a URL path cannot carry,
        // hence the encoding.
        for (const auto& n : names) Api(*servers, "DELETE", "/api/connections/" + PercentEncode(n));
    }

    const auto status = rowferry.Wait(30s);
    const std::string out = rowferry.Log();
    ASSERT_TRUE(status.has_value()) << out;
    EXPECT_EQ(*status, 1);
    // The wording is looked for first, and the line around it is cut out next. This way the level
    // and the cause must stand on the same line as the message.
    const auto at = out.find("Rabbit Lost Handler错误: ");
    ASSERT_NE(at, std::string::npos) << out;
    // The line begins one past the newline before the match, or at 0 when there is none. In
    // "ab\ncd Rabbit" the match is at 6 and the newline at 2, so the line begins at 3.
    const auto begin = out.rfind('\n', at) == std::string::npos ? 0 : out.rfind('\n', at) + 1;
    const std::string line = out.substr(begin, out.find('\n', at) - begin);
    EXPECT_NE(line.find("level=fatal"), std::string::npos) << line;
    EXPECT_NE(line.find(loss.cause), std::string::npos) << line;
}

// A record forwards over a TLS connection to a broker whose certificate names
// "localhost" and is signed by the test's CA; a connection that cannot verify
// it (another CA, or another host name) does not start.
TEST(RabbitTls, ARecordForwardsOverTlsAndAnUnverifiedBrokerIsRefused) {
    PrivateServers servers("rabbitmq", true);
    const std::string table = "fwd_rabbit_tls";
    Exec(kMariaDB, "DROP TABLE IF EXISTS " + table);
    Exec(kMariaDB, "CREATE TABLE " + table + " (id INT AUTO_INCREMENT PRIMARY KEY, v DOUBLE)");
    const std::string uid = "u-rt-" + base::text::GetRandomString(6);
    PlatformSim sim(Fixture(
        Json::array({Record("r-rabbit-tls", SettingsOf(kMariaDB), table,
                            {{"messageType", "realData"}, {"tags", {Mapping("v", "t1", uid)}}})})));
    broker::rabbit::Params broker;
    broker.host = "localhost";
    broker.port = std::stoll(servers.Get("RABBIT_TLS_PORT"));
    broker.username = servers.Get("RABBIT_USER");
    broker.password = servers.Get("RABBIT_PASSWORD");
    broker.vhost = servers.Get("RABBIT_VHOST");
    broker.tls = true;
    broker.caFile = servers.Get("TLS_CA");
    const std::map<std::string, std::string> env = {{"DATA.ACTION", "rabbit"},
                                                    {"RABBIT.ENABLE", "true"},
                                                    {"RABBIT.HOST", broker.host},
                                                    {"RABBIT.PORT", std::to_string(broker.port)},
                                                    {"RABBIT.USERNAME", broker.username},
                                                    {"RABBIT.PASSWORD", broker.password},
                                                    {"RABBIT.VHOST", broker.vhost},
                                                    {"RABBIT.TLS", "true"},
                                                    {"RABBIT.CAFILE", broker.caFile}};
    {
        // The inner block ends this process before the configuration checks and the refused starts
        // begin.
        Forwarder rowferry(sim, ServicePort("MQTT_PORT"), "info", env);
        // A fatal assertion in a helper returns only from that helper. The macro passes the
        // failure on and ends the test here.
        ASSERT_NO_FATAL_FAILURE(PublishUntilForwarded(broker, uid, table, rowferry));
    }
    // The configuration check connects as the service does: over TLS, with
    // the same CA file and host name check.
    TempDir dir;
    const std::string brokerLine =
        "broker rabbit localhost:" + std::to_string(broker.port) + " (rabbit.host, rabbit.port): ";
    for (const auto& [caFile, verifies] :
         {std::pair{broker.caFile, true}, std::pair{servers.Get("TLS_OTHER_CA"), false}}) {
        std::map<std::string, std::string> e = env;
        // Merging adds the platform's settings but keeps the value of any key that is already
        // present. The CA file is assigned after it, so it replaces the one copied from the common
        // settings.
        e.merge(PlatformEnv(sim));
        e["RABBIT.CAFILE"] = caFile;
        Process check({BinaryPath(), "-check", "-connect"}, dir.path(), e);
        // The broker is the one thing that changes between the two runs' outcomes: with the right
        // CA the whole check passes, and with the other it ends with 1.
        EXPECT_EQ(check.Wait(), verifies ? 0 : 1) << check.Stdout();
        const auto at = check.Stdout().find(brokerLine);
        ASSERT_NE(at, std::string::npos) << check.Stdout();
        // The three characters after the broker's prefix are compared with "OK" and a newline.
        // They must match for the right CA and must differ for the other, where an error stands in
        // their place.
        EXPECT_EQ(check.Stdout().compare(at + brokerLine.size(), 3, "OK\n") == 0, verifies)
            << caFile << ": " << check.Stdout();
    }
    const struct {
        const char* name;
        std::string host;
        std::string caFile;
    } refused[] = {{"another CA", "localhost", servers.Get("TLS_OTHER_CA")},
                   {"another name", "127.0.0.1", servers.Get("TLS_CA")}};
    // Each case changes one thing: the first keeps the host name and swaps the CA, the second
    // keeps the CA and swaps the host name. Either alone has to be enough for a refusal.
    for (const auto& r : refused) {
        broker::rabbit::Params p = broker;
        p.host = r.host;
        p.caFile = r.caFile;
        // The client library is tried directly before the program, so a failure shows which of the
        // two accepted the broker.
        auto conn = AmqpConnection::Open(p);
        ASSERT_FALSE(conn.ok()) << r.name;
        EXPECT_FALSE(conn.error().text().empty()) << r.name;
        std::map<std::string, std::string> e = env;
        e["RABBIT.HOST"] = r.host;
        e["RABBIT.CAFILE"] = r.caFile;
        Forwarder rowferry(sim, ServicePort("MQTT_PORT"), "info", e);
        // The process has to end by itself. If it were still running after 20 seconds, the empty
        // result would differ from 1.
        EXPECT_EQ(rowferry.Wait(20s), 1) << r.name << ": " << rowferry.Log();
        EXPECT_NE(rowferry.Log().find("Rabbit客户端创建错误: "), std::string::npos)
            << r.name << ": " << rowferry.Log();
    }
}

// The name of a case becomes part of the test's name and of its table's name, so it must consist
// of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Losses, RabbitLost,
                         ::testing::Values(Loss{"BrokerStops", true, ""},
                                           Loss{"BrokerClosesTheConnection", false, "(320)"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace rowferry::testing
