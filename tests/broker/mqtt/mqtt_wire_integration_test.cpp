// How the MQTT client takes packets off the wire: many per read and split
// across reads against the local mosquitto, and a broker of this test that
// answers with chosen bytes (a malformed or oversized packet, no ping answer,
// a refusal).
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/json/parse_json.h"
#include "base/metrics/metrics.h"
#include "base/text.h"
#include "broker/mqtt/mqtt.h"
#include "support/inbox.h"
#include "support/ports.h"
#include "support/services.h"

namespace rowferry::broker::mqtt {
namespace {

using testing::ListenOnLoopback;

using namespace std::chrono_literals;

// The random part of the client id keeps the publisher and the subscriber of one test from ending
// each other's session on the shared broker.
Options Local() {
    Options o;
    o.host = "127.0.0.1";
    o.port = testing::ServicePort("MQTT_PORT");
    o.clientId = "rowferry-test-" + base::text::GetRandomString(8);
    return o;
}

// A failure is recorded with ADD_FAILURE, because the ASSERT macros cannot be used in a function
// that returns a value. The caller gets null and has to check it before use.
std::unique_ptr<Connection> Open(const Options& o) {
    auto c = Connection::Connect(o, nullptr);
    if (!c.ok()) ADD_FAILURE() << c.error().text();
    return c.ok() ? std::move(*c) : nullptr;
}

// The payloads handled, in order, with a wait on their count.
struct Received {
    // Guards `payloads`, which the handler appends to while the test waits or reads.
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> payloads;

    MessageHandler Handler() {
        return [this](const std::string&, const std::string& payload) {
            std::lock_guard lock(m);
            payloads.push_back(payload);
            cv.notify_all();
        };
    }
    bool WaitFor(size_t n, std::chrono::seconds limit) {
        std::unique_lock lock(m);
        // The predicate is checked before the first wait, so messages that came earlier count too.
        // It holds for `n` or more, which leaves a check on the exact number to the caller; false
        // means the limit passed.
        return cv.wait_for(lock, limit, [&] { return payloads.size() >= n; });
    }
};

TEST(MqttWire, MessagesPublishedFlatOutArriveWholeOnceAndInOrderAtEveryQos) {
    const struct {
        int qos;
        size_t count;
    } cases[] = {{0, 10000}, {1, 500}, {2, 500}};
    auto publisher = Open(Local());
    ASSERT_TRUE(publisher);
    for (const auto& k : cases) {
        SCOPED_TRACE("QoS " + std::to_string(k.qos));
        // Each QoS gets a new subscriber and a new topic, so that nothing left over from the round
        // before can reach the count. The publisher is shared by all three rounds.
        auto subscriber = Open(Local());
        ASSERT_TRUE(subscriber);
        const std::string topic = "wire/" + base::text::GetRandomString(8);
        Received got;
        std::vector<MessageHandler> handlers{got.Handler()};
        ASSERT_FALSE(subscriber->SubscribeMany({topic}, k.qos, std::move(handlers), true)[0]);
        for (size_t i = 0; i < k.count; ++i) {
            ASSERT_FALSE(publisher->Publish(topic, std::to_string(i), k.qos, false));
        }
        ASSERT_TRUE(got.WaitFor(k.count, 60s)) << got.payloads.size();
        // A straggler (a second delivery) would come behind the last one.
        ASSERT_FALSE(publisher->Publish(topic, "end", 0, false));
        ASSERT_TRUE(got.WaitFor(k.count + 1, 10s));
        // Held for the comparison, since the subscription is still active and its handler may
        // append.
        std::lock_guard lock(got.m);
        ASSERT_EQ(got.payloads.size(), k.count + 1);
        for (size_t i = 0; i < k.count; ++i) ASSERT_EQ(got.payloads[i], std::to_string(i));
    }
}

TEST(MqttWire, APayloadLongerThanTheReadBufferArrivesWhole) {
    auto publisher = Open(Local());
    auto subscriber = Open(Local());
    ASSERT_TRUE(publisher && subscriber);
    const std::string topic = "wire/" + base::text::GetRandomString(8);
    Received got;
    ASSERT_FALSE(subscriber->Subscribe(topic, 1, got.Handler()));
    // The payload is 1 MiB. Its bytes repeat every 251 positions (0, 131, 11, ...), a period that
    // no power of two is a multiple of, so a block lost, repeated or swapped at a buffer boundary
    // changes the content.
    std::string big(1 << 20, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 % 251);
    ASSERT_FALSE(publisher->Publish(topic, big, 1, false));
    // Arrives intact only if the reader finds the exact end of the long packet.
    ASSERT_FALSE(publisher->Publish(topic, "small", 1, false));
    ASSERT_TRUE(got.WaitFor(2, 20s));
    std::lock_guard lock(got.m);
    // Compared inside EXPECT_TRUE so that a failure prints the size and not a megabyte of bytes.
    EXPECT_TRUE(got.payloads[0] == big) << got.payloads[0].size();
    EXPECT_EQ(got.payloads[1], "small");
}

// A broker on a loopback port that takes one connection: it answers the
// CONNECT with `connack`, every SUBSCRIBE with a SUBACK followed by `script`,
// and pings while `answerPings` holds.
class ScriptedBroker {
  public:
    // The listening socket is opened before the thread starts, so port() is valid once the
    // constructor returns, and a client that connects before the accept waits in the backlog.
    ScriptedBroker(std::string connack, std::string script, bool answerPings)
        : connack_(std::move(connack)), script_(std::move(script)), answerPings_(answerPings) {
        listener_ = ListenOnLoopback(port_);
        thread_ = std::jthread([this](std::stop_token stop) { serve(stop); });
    }
    // The thread is joined before the sockets are closed, because serve() writes conn_ and still
    // uses both descriptors until it returns.
    ~ScriptedBroker() {
        thread_.request_stop();
        thread_.join();
        if (conn_ >= 0) ::close(conn_);
        ::close(listener_);
    }

    int port() const { return port_; }

  private:
    // Waits up to 50 ms for `fd` to be readable.
    static bool Readable(int fd) {
        pollfd p{fd, POLLIN, 0};
        // The short time-out lets the callers' loops look at their stop token about every 50 ms. A
        // closed peer also counts as readable; the recv that follows then returns 0.
        return ::poll(&p, 1, 50) > 0;
    }
    // Reads exactly `n` bytes unless stopped or closed.
    bool take(std::stop_token stop, std::string& out, size_t n) {
        // With `n` at 0 the loop is not entered and the result is true, which packets without a
        // body, such as a ping, rely on.
        out.resize(n);
        for (size_t got = 0; got < n;) {
            if (stop.stop_requested()) return false;
            if (!Readable(conn_)) continue;
            const ssize_t r = ::recv(conn_, out.data() + got, n - got, 0);
            if (r <= 0) return false;
            got += static_cast<size_t>(r);
        }
        return true;
    }
    // A script can be larger than the socket buffer, so the rest is sent until nothing is left.
    // MSG_NOSIGNAL turns a write to a connection the client has closed into an error, where
    // SIGPIPE would end the test program.
    void put(std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t w = ::send(conn_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (w <= 0) return;
            bytes.remove_prefix(static_cast<size_t>(w));
        }
    }
    // When this returns, conn_ stays open until the destructor, so a client that has lost its
    // connection in the meantime did so because of the bytes sent or of the silence.
    void serve(std::stop_token stop) {
        while (!stop.stop_requested() && !Readable(listener_)) {
        }
        if (stop.stop_requested()) return;
        conn_ = ::accept(listener_, nullptr, nullptr);
        std::string head, byte, body;
        while (take(stop, head, 1)) {
            size_t length = 0;
            // The remaining length comes in groups of seven bits, the lowest first, and a set high
            // bit says that another byte follows. The bytes 80 01 thus give 0 + (1 << 7) = 128.
            for (int shift = 0; take(stop, byte, 1); shift += 7) {
                length |= static_cast<size_t>(byte[0] & 0x7f) << shift;
                if ((byte[0] & 0x80) == 0) break;
            }
            if (!take(stop, body, length)) return;
            // The packet type is the upper half of the first byte: 0x10 is 1 (CONNECT), 0x82 is 8
            // (SUBSCRIBE) and 0xc0 is 12 (PINGREQ). Other types are read and left unanswered.
            const int type = static_cast<uint8_t>(head[0]) >> 4;
            if (type == 1) put(connack_);
            if (type == 8) {
                // The SUBACK repeats the packet id, the first two bytes of the SUBSCRIBE, and
                // carries a single return code of 0. It therefore fits a SUBSCRIBE with one topic
                // filter.
                put(std::string("\x90\x03", 2) + body.substr(0, 2) + std::string(1, '\0'));
                put(script_);
            }
            if (type == 12 && answerPings_) put(std::string("\xd0\x00", 2));
        }
    }

    const std::string connack_, script_;
    const bool answerPings_;
    int listener_ = -1, conn_ = -1, port_ = 0;
    std::jthread thread_;
};

// A CONNACK with return code 0. The explicit length is needed because the string would otherwise
// end at its first zero byte, after two of the four; the other packets with zero bytes are written
// the same way.
const std::string kAccepted("\x20\x02\x00\x00", 4);

// The cause the connection was lost with, once it is.
struct Loss {
    std::promise<std::string> cause;
    std::once_flag once;
    std::function<void(const std::string&)> Handler() {
        // Setting a promise twice throws, so only the first cause is kept, should the handler be
        // called again.
        return
            [this](const std::string& why) { std::call_once(once, [&] { cause.set_value(why); }); };
    }
};

// The default keep-alive of 60 s is longer than these tests wait, so pings play no part unless a
// test asks for a shorter one.
Options At(int port, std::chrono::seconds keepAlive = 60s) {
    Options o;
    o.host = "127.0.0.1";
    o.port = port;
    o.keepAlive = keepAlive;
    return o;
}

TEST(MqttWire, APacketThatBreaksTheProtocolLosesTheConnectionWithItsCause) {
    // The length of the first script goes on into a fifth byte, where MQTT allows four. In the
    // second, 80 80 80 01 is 1 << 21 = 2097152. The flags of 0x36 have both QoS bits set, which
    // makes 3, and ff ff ff 7f is the largest length there is, 268435455. Scripts that announce a
    // body they do not send show that the header alone must be enough to give up.
    const struct {
        const char* name;
        std::string script;
        const char* cause;
    } cases[] = {
        {"a length of five bytes", std::string("\x30\xff\xff\xff\xff\x01", 6),
         "the MQTT broker sent a malformed packet length"},
        {"an answer of 2 MiB", std::string("\x90\x80\x80\x80\x01", 5),
         "the MQTT broker sent a packet of type 9 and 2097152 bytes, over the bound of 1002"},
        {"a PUBLISH at QoS 3", std::string("\x36\x03\x00\x01t", 5),
         "the MQTT broker sent a malformed PUBLISH"},
        {"a PUBLISH at QoS 3 too long to hold", std::string("\x36\xff\xff\xff\x7f", 5),
         "the MQTT broker sent a malformed PUBLISH"},
        {"a SUBACK without its packet id", std::string("\x90\x01\x00", 3),
         "the MQTT broker sent a packet of type 9 with 1 bytes"},
        {"a CONNECT", std::string("\x10\x00", 2), "the MQTT broker sent a packet of type 1"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        ScriptedBroker broker(kAccepted, k.script, true);
        Loss loss;
        auto c = Connection::Connect(At(broker.port()), loss.Handler());
        ASSERT_TRUE(c.ok()) << c.error().text();
        // A valid SUBACK goes out ahead of the script, so the subscription is expected to succeed
        // and the error to come through the loss handler.
        ASSERT_FALSE((*c)->Subscribe("t", 0, [](const std::string&, const std::string&) {}));
        // The loss may already have happened here; the promise keeps the value until the future
        // asks for it.
        auto cause = loss.cause.get_future();
        ASSERT_EQ(cause.wait_for(10s), std::future_status::ready);
        EXPECT_EQ(cause.get(), k.cause);
    }
}

TEST(MqttWire, ABrokerThatStopsAnsweringPingsIsLost) {
    ScriptedBroker broker(kAccepted, "", false);
    Loss loss;
    // Taken before the connection is made, so the time measured at the end cannot be shorter than
    // the time the connection lived.
    const auto start = std::chrono::steady_clock::now();
    auto c = Connection::Connect(At(broker.port(), 1s), loss.Handler());
    ASSERT_TRUE(c.ok()) << c.error().text();
    auto cause = loss.cause.get_future();
    // With a keep-alive of 1 s the ping goes out after about 1 s and the loss follows about 500 ms
    // later; the rest of the 10 s is slack for a busy machine.
    ASSERT_EQ(cause.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(cause.get(), "the MQTT broker did not answer a ping within 500 ms");
    // A ping is due after a whole keep-alive period, not before.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 1s);
}

TEST(MqttWire, ABrokerThatAnswersPingsStays) {
    ScriptedBroker broker(kAccepted, "", true);
    Loss loss;
    auto c = Connection::Connect(At(broker.port(), 1s), loss.Handler());
    ASSERT_TRUE(c.ok()) << c.error().text();
    // 3.5 s cover about three keep-alive periods and go well past the 1.5 s or so after which a
    // silent broker is given up. The time-out is the success here: no loss was reported.
    EXPECT_EQ(loss.cause.get_future().wait_for(3500ms), std::future_status::timeout);
}

TEST(MqttWire, ARefusedConnectionNamesTheBrokersReason) {
    const struct {
        char code;
        const char* text;
    } cases[] = {{4, "Connection Refused: bad user name or password."},
                 {5, "Connection Refused: not authorised."},
                 {9, "Connection Refused: unknown reason."}};
    for (const auto& k : cases) {
        // The fourth byte of the CONNACK is the return code. MQTT 3.1.1 defines 1 to 5 as
        // refusals, so 9 stands for a code without a text of its own.
        ScriptedBroker broker(std::string("\x20\x02\x00", 3) + k.code, "", true);
        auto c = Connection::Connect(At(broker.port()), nullptr);
        ASSERT_FALSE(c.ok());
        EXPECT_EQ(c.error().text(),
                  "MQTT connection to 127.0.0.1:" + std::to_string(broker.port()) + ": " + k.text);
    }
}

TEST(MqttWire, AMessageOverTheJsonLimitIsPassedOverAndCounted) {
    // A QoS 1 message one byte over the limit, then a small one.
    const std::string topic = "t";
    // The remaining length counts the two length bytes of the topic, the topic, the two bytes of
    // the packet id and the payload. With the one-letter topic that is 5 bytes plus a payload of
    // kMaxJsonBytes + 65536.
    const size_t length = 2 + topic.size() + 2 + base::json::kMaxJsonBytes + 1 + 65535;
    std::string script;
    // A PUBLISH (3) at QoS 1 (flags 2), which is why a packet id follows the topic below.
    script.push_back('\x32');
    // Writes the length as serve() reads it: 300 would give ac 02, the low seven bits with the
    // continuation bit, then 300 >> 7 = 2.
    for (size_t n = length; n > 0; n >>= 7) {
        script.push_back(static_cast<char>((n & 0x7f) | (n >> 7 > 0 ? 0x80 : 0)));
    }
    script += std::string("\x00\x01", 2) + topic + std::string("\x00\x07", 2);
    script.append(length - 2 - topic.size() - 2, 'x');
    // At QoS 0 there is no packet id, so the length is 2 + 1 + 5 = 8.
    script += std::string("\x30\x08\x00\x01t", 5) + "after";
    ScriptedBroker broker(kAccepted, script, true);
    auto& oversized = base::metrics::GetCounter(base::metrics::kOversizedMessages,
                                                {{base::metrics::kConsumerLabel, "mqtt"}});
    // Other tests in the same process may have raised the counter, so only the difference is
    // checked.
    const auto before = oversized.Value();
    auto c = Connection::Connect(At(broker.port()), nullptr);
    ASSERT_TRUE(c.ok()) << c.error().text();
    testing::Inbox inbox;
    ASSERT_FALSE((*c)->Subscribe(topic, 1, inbox.Handler()));
    ASSERT_TRUE(inbox.WaitFor(1, 30s));
    // The small message is the first one handed over, so the long one was consumed to its end
    // without reaching the handler.
    EXPECT_EQ(inbox.Got()[0].second, "after");
    EXPECT_EQ(oversized.Value() - before, 1u);
}

TEST(MqttWire, TopicFiltersABrokerWouldNotTakeFailAloneWhileTheOthersSubscribe) {
    auto c = Open(Local());
    ASSERT_TRUE(c);
    const std::string ok = "wire/" + base::text::GetRandomString(8);
    const std::vector<std::string> topics = {ok + "/a", "bad/\xff", ok + "/+/x", "a/#/b",
                                             "a+/b",    "",         ok + "/#"};
    std::vector<MessageHandler> handlers(topics.size(),
                                         [](const std::string&, const std::string&) {});
    const auto results = c->SubscribeMany(topics, 0, std::move(handlers));
    // Runs parallel to `topics`. The filters meant to fail are one with a byte that is not UTF-8,
    // one with "#" before the last level, one with "+" sharing its level with other text, and the
    // empty one.
    const bool fails[] = {false, true, false, true, true, true, false};
    for (size_t i = 0; i < topics.size(); ++i) EXPECT_EQ(results[i].has_value(), fails[i]) << i;
    EXPECT_EQ(results[1]->text(), "the topic filter is not valid UTF-8 text");
}

}  // namespace
}  // namespace rowferry::broker::mqtt
