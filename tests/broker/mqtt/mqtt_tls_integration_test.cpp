// The MQTT connection over TLS against a mosquitto of this test with two TLS
// listeners, whose certificates come from a CA made here with openssl: one
// names the host connected to, the other names another host.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/text.h"
#include "broker/mqtt/mqtt.h"
#include "support/eventually.h"
#include "support/inbox.h"
#include "support/ports.h"
#include "support/process.h"

namespace rowferry::broker::mqtt {
namespace {

using namespace std::chrono_literals;
using testing::Process;
using testing::TempDir;

// True once something accepts TCP connections on the loopback `port`.
bool Listening(int port) {
    // A new socket is made for each probe and closed whatever the outcome, so the function can be
    // called again and again by a polling wait without using up descriptors.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    ::close(fd);
    return ok;
}

// The certificates and the broker are made once for the suite and kept in static members, because
// generating RSA keys and starting a process for each test would be slow. The tests only read
// these members and open connections of their own.
class MqttTls : public ::testing::Test {
  protected:
    // The order matters: the certificates must exist before mosquitto reads its configuration, and
    // both ports must be chosen before that configuration is written. A failed ASSERT returns from
    // here early and leaves broker_ null, which the delete in TearDownTestSuite accepts.
    static void SetUpTestSuite() {
        dir_ = new TempDir();
        const std::string d = dir_->path().string();
        // Two CAs: the broker's certificates are signed by the first one only.
        const std::string script =
            "set -e; cd '" + d +
            "'\n"
            "for ca in ca other; do\n"
            "  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj \"/CN=test $ca\" "
            "-keyout $ca.key -out $ca.pem\n"
            "done\n"
            "for host in localhost elsewhere.test; do\n"
            "  openssl req -newkey rsa:2048 -nodes -subj \"/CN=$host\" -keyout $host.key "
            "-out $host.csr\n"
            "  printf 'subjectAltName=DNS:%s\\n' $host >$host.ext\n"
            "  openssl x509 -req -in $host.csr -CA ca.pem -CAkey ca.key -CAcreateserial "
            "-days 2 -extfile $host.ext -out $host.pem\n"
            "done\n";
        std::ofstream(d + "/make-certs.sh") << script;
        // With "set -e" the first openssl call that fails ends the script with a non-zero status.
        // Both output streams go to certs.log, whose text then becomes the failure message.
        ASSERT_EQ(
            std::system(("bash '" + d + "/make-certs.sh' >'" + d + "/certs.log' 2>&1").c_str()), 0)
            << testing::ReadFile(dir_->path() / "certs.log");

        rightName_ = testing::UnusedPort();
        // Drawn again until it differs from the first, since two listeners cannot share one
        // address and port.
        do wrongName_ = testing::UnusedPort();
        while (wrongName_ == rightName_);
        std::ofstream conf(d + "/mosquitto.conf");
        // Mosquitto started as root changes to the user named here, so naming the current one
        // keeps the private keys in the temporary directory readable. Logging to stdout puts the
        // broker's messages where the failure message below picks them up.
        conf << "per_listener_settings false\nallow_anonymous true\npersistence false\n"
             << "log_dest stdout\nuser " << ::getpwuid(::getuid())->pw_name << "\n";
        for (const auto& [port, host] :
             {std::pair{rightName_, "localhost"}, std::pair{wrongName_, "elsewhere.test"}}) {
            conf << "listener " << port << " 127.0.0.1\n"
                 << "cafile " << d << "/ca.pem\ncertfile " << d << "/" << host << ".pem\n"
                 << "keyfile " << d << "/" << host << ".key\n";
        }
        // Closed before the broker starts, so that no buffered part of the configuration is still
        // absent from the file.
        conf.close();
        broker_ = new Process({"/usr/sbin/mosquitto", "-c", d + "/mosquitto.conf"}, dir_->path());
        // A started process does not accept connections yet, so the tests wait until both
        // listeners do.
        ASSERT_TRUE(
            testing::Eventually([] { return Listening(rightName_) && Listening(wrongName_); }, 20s))
            << broker_->Stdout() << broker_->Stderr();
    }

    static void TearDownTestSuite() {
        // The broker goes first, as its configuration and keys lie in the directory that is
        // removed next.
        delete broker_;
        delete dir_;
    }

    // `ca` is a file name within the suite's directory. The host stays "localhost" for both ports,
    // since that is the name the certificate is checked against: the one on rightName_ carries it,
    // the one on wrongName_ does not.
    static Options Tls(int port, const std::string& ca) {
        Options o;
        o.host = "localhost";
        o.port = port;
        // A broker drops the older of two connections with the same client id, so a test with a
        // publisher and a subscriber needs distinct ones.
        o.clientId = "rowferry-test-" + base::text::GetRandomString(8);
        o.tls = true;
        o.caFile = (dir_->path() / ca).string();
        return o;
    }

    static inline TempDir* dir_ = nullptr;
    static inline Process* broker_ = nullptr;
    static inline int rightName_ = 0, wrongName_ = 0;
};

TEST_F(MqttTls, ABrokerWhoseCertificateVerifiesCarriesMessages) {
    auto c = Connection::Connect(Tls(rightName_, "ca.pem"), nullptr);
    ASSERT_TRUE(c.ok()) << c.error().text();
    testing::Inbox inbox;
    const std::string topic = "data/" + base::text::GetRandomString(8);
    ASSERT_FALSE((*c)->Subscribe(topic, 0, inbox.Handler()));
    ASSERT_FALSE((*c)->Publish(topic, "over TLS", 1, false));
    ASSERT_TRUE(inbox.WaitFor(1));
    EXPECT_EQ(inbox.Got()[0].second, "over TLS");
}

TEST_F(MqttTls, ABurstSpanningManyRecordsArrivesWholeAndInOrder) {
    auto publisher = Connection::Connect(Tls(rightName_, "ca.pem"), nullptr);
    auto subscriber = Connection::Connect(Tls(rightName_, "ca.pem"), nullptr);
    ASSERT_TRUE(publisher.ok() && subscriber.ok());
    testing::Inbox inbox;
    const std::string topic = "data/" + base::text::GetRandomString(8);
    ASSERT_FALSE((*subscriber)->Subscribe(topic, 0, inbox.Handler()));
    // Small messages, then one longer than a record, then small ones again.
    std::vector<std::string> sent;
    // Payloads of one to four digits let many messages share a TLS record. A record holds at most
    // 16384 bytes of plaintext, so the 100000 bytes that follow need at least seven. The last 100
    // messages show that reading goes on at the right byte after the long one.
    for (int i = 0; i < 3000; ++i) sent.push_back(std::to_string(i));
    sent.push_back(std::string(100000, 'x'));
    for (int i = 0; i < 100; ++i) sent.push_back("after " + std::to_string(i));
    for (const auto& payload : sent) ASSERT_FALSE((*publisher)->Publish(topic, payload, 0, false));
    // 3000 + 1 + 100 = 3101 messages are awaited; on a time-out the number that did arrive is
    // printed.
    ASSERT_TRUE(inbox.WaitFor(sent.size(), 30s)) << inbox.Got().size();
    const auto got = inbox.Got();
    for (size_t i = 0; i < sent.size(); ++i) ASSERT_EQ(got[i].second, sent[i]) << i;
}

TEST_F(MqttTls, ACertificateThatDoesNotVerifyFailsTheConnectionWithItsCause) {
    // The first case breaks the chain of signatures. In the second the chain is good, but the
    // certificate names elsewhere.test instead of localhost.
    const struct {
        const char* name;
        int port;
        const char* ca;
    } cases[] = {
        {"another CA", rightName_, "other.pem"},
        {"another host name", wrongName_, "ca.pem"},
        // Without mqtt.caFile the system's CAs decide, and none of them signed it.
        {"the system's CAs", rightName_, ""},
    };
    for (const auto& k : cases) {
        auto o = Tls(k.port, k.ca);
        // Tls() joins the name to the directory, so an empty name would yield the directory's path
        // instead of an unset option.
        if (*k.ca == '\0') o.caFile.clear();
        auto c = Connection::Connect(o, nullptr);
        ASSERT_FALSE(c.ok()) << k.name;
        const std::string text = c.error().text();
        // The message has to hold both the address and OpenSSL's own wording, so that a refused
        // TCP connection cannot pass for a failed verification.
        EXPECT_NE(text.find("MQTT connection to localhost:" + std::to_string(k.port) + ": "),
                  std::string::npos)
            << k.name << ": " << text;
        EXPECT_NE(text.find("certificate verify failed"), std::string::npos)
            << k.name << ": " << text;
    }
}

TEST_F(MqttTls, AMissingCaFileIsNamed) {
    // The port is the one with the matching certificate, which leaves the absent file as the only
    // reason to fail.
    auto c = Connection::Connect(Tls(rightName_, "no-such-ca.pem"), nullptr);
    ASSERT_FALSE(c.ok());
    EXPECT_NE(c.error().text().find("no-such-ca.pem"), std::string::npos) << c.error().text();
}

}  // namespace
}  // namespace rowferry::broker::mqtt
