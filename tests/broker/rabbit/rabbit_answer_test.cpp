// The AMQP connection against a broker that answers slowly or not at all once
// the channel is open: a batch of methods waits a bounded time for each answer,
// and one left unanswered gives the channel up.
#include <amqp.h>
#include <amqp_framing.h>
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "broker/rabbit/rabbit.h"
#include "support/collector.h"
#include "support/ports.h"

namespace rowferry::broker::rabbit {
namespace {

using testing::ListenOnLoopback;

using namespace std::chrono_literals;

// A broker on 127.0.0.1 that lets one client log in and open a channel, then
// answers each basic.qos after `delay`, or no method at all without one.
class SlowBroker {
  public:
    // Without a delay even basic.qos stays unanswered, while the login and the opening of the
    // channel still work.
    explicit SlowBroker(std::optional<std::chrono::milliseconds> delay) : delay_(delay) {
        fd_ = ListenOnLoopback(port_);
        thread_ = std::jthread([this](std::stop_token stop) { serve(stop); });
    }
    // Stopping takes effect at the next poll, within about 50 ms, but a sleep before a qos answer
    // runs to its end first, so the join can take as long as the delay.
    ~SlowBroker() {
        thread_.request_stop();
        thread_.join();
        if (conn_ >= 0) ::close(conn_);
        ::close(fd_);
    }
    // The thread holds `this` and the object owns two descriptors, so a copy would close them
    // twice.
    SlowBroker(const SlowBroker&) = delete;
    SlowBroker& operator=(const SlowBroker&) = delete;

    int port() const { return port_; }

  private:
    // Waits for `fd` to be readable, giving up when stopped.
    static bool Readable(int fd, std::stop_token stop) {
        while (!stop.stop_requested()) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 50) > 0) return true;
        }
        return false;
    }
    // True only with all `n` bytes in `out`, as recv may return fewer at a time. False means
    // stopped, closed or failed, after which serve() ends.
    bool read(std::string& out, size_t n, std::stop_token stop) {
        out.resize(n);
        for (size_t got = 0; got < n;) {
            if (!Readable(conn_, stop)) return false;
            ssize_t r = ::recv(conn_, out.data() + got, n - got, 0);
            if (r <= 0) return false;
            got += static_cast<size_t>(r);
        }
        return true;
    }
    // Builds one method frame: type, channel, size, method id, arguments and end byte.
    // amqp_encode_method writes the arguments alone, so the id is added here.
    void send(uint16_t channel, amqp_method_number_t id, void* method) {
        char args[512];
        int len = amqp_encode_method(id, method, amqp_bytes_t{sizeof args, args});
        if (len < 0) throw std::runtime_error("cannot encode");
        std::string frame(1, static_cast<char>(AMQP_FRAME_METHOD));
        // AMQP numbers go out with the highest byte first: be(1, 2) appends 00 01.
        auto be = [&frame](uint32_t v, int bytes) {
            for (int i = bytes - 1; i >= 0; --i) frame += static_cast<char>((v >> (8 * i)) & 0xff);
        };
        be(channel, 2);
        // The size covers the method id and the arguments but not the end byte. A tune has 8 bytes
        // of arguments (2 + 4 + 2), so its size is 12 and its whole frame 7 + 12 + 1 = 20 bytes.
        be(static_cast<uint32_t>(len) + 4, 4);
        be(id, 4);
        frame.append(args, static_cast<size_t>(len));
        frame += static_cast<char>(AMQP_FRAME_END);
        [[maybe_unused]] auto n = ::send(conn_, frame.data(), frame.size(), MSG_NOSIGNAL);
    }
    void serve(std::stop_token stop) {
        if (!Readable(fd_, stop)) return;
        conn_ = ::accept(fd_, nullptr, nullptr);
        std::string header, payload;
        // The client speaks first with its protocol header. The eight bytes have to be consumed,
        // or the frames after them would be read from the wrong place; their content is not
        // compared.
        if (conn_ < 0 || !read(header, 8, stop)) return;  // "AMQP" 0 0 9 1
        // Zeroing leaves the major version at 0 and the server's properties empty, so setting the
        // minor one to 9 is enough.
        amqp_connection_start_t start{};
        start.version_minor = 9;
        start.mechanisms = amqp_cstring_bytes("PLAIN");
        start.locales = amqp_cstring_bytes("en_US");
        send(0, AMQP_CONNECTION_START_METHOD, &start);
        // Frames: type (1), channel (2), size (4), payload, end (1).
        while (read(header, 7, stop)) {
            // Read as unsigned bytes and widened before the shifts, since a plain char of 0x80 or
            // more could turn negative and spoil the sum.
            const auto* h = reinterpret_cast<const unsigned char*>(header.data());
            const uint32_t size = (uint32_t{h[3]} << 24) | (uint32_t{h[4]} << 16) |
                                  (uint32_t{h[5]} << 8) | uint32_t{h[6]};
            // The extra byte is the frame's end mark. It is read before the frame is judged, so
            // that a skipped frame leaves the stream at the start of the next one.
            if (!read(payload, size + 1, stop)) return;
            // Heartbeats and content frames carry no method, and fewer than four bytes cannot hold
            // a method id.
            if (h[0] != AMQP_FRAME_METHOD || size < 4) continue;
            const auto* p = reinterpret_cast<const unsigned char*>(payload.data());
            const amqp_method_number_t id = (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) |
                                            (uint32_t{p[2]} << 8) | uint32_t{p[3]};
            // The credentials are not looked at, so any login passes. Methods not named in this
            // chain, such as tune-ok, queue.declare and queue.bind, get no answer.
            if (id == AMQP_CONNECTION_START_OK_METHOD) {
                amqp_connection_tune_t tune{};
                // The channel limit and the heartbeat stay 0, which in AMQP means no limit and no
                // heartbeat proposed by the broker.
                tune.frame_max = 131072;
                send(0, AMQP_CONNECTION_TUNE_METHOD, &tune);
            } else if (id == AMQP_CONNECTION_OPEN_METHOD) {
                amqp_connection_open_ok_t ok{};
                send(0, AMQP_CONNECTION_OPEN_OK_METHOD, &ok);
            } else if (id == AMQP_CHANNEL_OPEN_METHOD) {
                amqp_channel_open_ok_t ok{};
                send(Channel(h), AMQP_CHANNEL_OPEN_OK_METHOD, &ok);
            } else if (id == AMQP_BASIC_QOS_METHOD && delay_) {
                // Sleeping on the serving thread holds up all that follows, so methods sent
                // together are answered one delay apart and not all after the first delay.
                std::this_thread::sleep_for(*delay_);  // the broker's slowness, not a wait
                amqp_basic_qos_ok_t ok{};
                send(Channel(h), AMQP_BASIC_QOS_OK_METHOD, &ok);
            }
        }
    }

    static uint16_t Channel(const unsigned char* header) {
        return static_cast<uint16_t>((uint32_t{header[1]} << 8) | header[2]);
    }

    const std::optional<std::chrono::milliseconds> delay_;
    int fd_ = -1;
    int conn_ = -1;  // written by the serving thread, closed after it ended
    int port_ = 0;
    std::jthread thread_;
};

// Opens a connection with a one-second answer time-out to `broker`, its
// losses collected in `lost`.
std::pair<std::unique_ptr<AmqpConnection>, std::unique_ptr<AmqpChannel>> Open(
    const SlowBroker& broker, rowferry::testing::Collector<std::string>& lost) {
    // Failures are thrown, as the function returns a value and cannot use ASSERT; GoogleTest
    // reports the exception as a failure of the test.
    Params p;
    p.host = "127.0.0.1";
    p.port = broker.port();
    p.username = "user";
    p.password = "password";
    p.answerTimeout = 1s;
    auto c = AmqpConnection::Open(p, [&lost](const std::string& cause) { lost.Add(cause); });
    if (!c) throw std::runtime_error(c.error().text());
    auto ch = (*c)->OpenChannel();
    if (!ch) throw std::runtime_error(ch.error().text());
    return {std::move(*c), std::move(*ch)};
}

TEST(RabbitAnswers, ABatchWithoutAnswersFailsAtItsTimeOutAndGivesTheChannelUp) {
    SlowBroker broker(std::nullopt);
    rowferry::testing::Collector<std::string> lost;
    // Declared after `lost`, so the connection, whose loss handler refers to the collector, is
    // destroyed before it. Within the pair the channel goes before its connection.
    auto [conn, ch] = Open(broker, lost);

    auto done = ch->Pipeline({QueueDeclareOp{"q1", true, true, false},
                              QueueBindOp{"q1", "data", "data.A1"}, QosOp{1, 0, false}});
    ASSERT_TRUE(done.err.has_value());
    EXPECT_EQ(done.err->text(), "no answer from RabbitMQ within 1 s");
    EXPECT_EQ(done.done, 0u);  // the first method unanswered
    ASSERT_TRUE(lost.WaitCount(1));
    // The batch and the loss handler must report the same cause.
    EXPECT_EQ(lost.Items()[0], done.err->text());

    // The broker is still connected, so an error here comes from the channel having been given up.
    auto after = ch->Qos(1, 0, false);
    ASSERT_TRUE(after.has_value());
    EXPECT_NE(after->text().find("not open"), std::string::npos) << after->text();
}

TEST(RabbitAnswers, ABatchAnsweredSlowlyButSteadilyTakesLongerThanTheTimeOut) {
    SlowBroker broker(400ms);  // four answers: 1.6 s in all, each within the second
    rowferry::testing::Collector<std::string> lost;
    auto [conn, ch] = Open(broker, lost);

    // basic.qos is used four times because it is the only method this broker answers on an open
    // channel. The answers are due at about 0.4, 0.8, 1.2 and 1.6 s, so a limit on the whole batch
    // would cut it off after the second.
    std::vector<Op> ops(4, QosOp{1, 0, false});
    auto done = ch->Pipeline(ops);
    // The streamed text is evaluated only when the check fails, that is, when there is an error to
    // read.
    EXPECT_FALSE(done.err) << done.err->text();
    EXPECT_EQ(done.done, ops.size());
    EXPECT_EQ(lost.Size(), 0u);
}

}  // namespace
}  // namespace rowferry::broker::rabbit
