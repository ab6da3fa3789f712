// Messages per second from the broker through the in-process hub to one
// subscriber, next to a plain Paho subscriber of the same broker in the same
// run. Each round publishes the same burst (QoS 0) once per path.
//
//   hub_bench PORT [MESSAGES] [ROUNDS]      (bench/hub.sh starts a broker)
#include <mqtt/async_client.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "broker/mqtt/mqtt.h"
#include "forward/hub.h"
#include "records/data_message.h"

namespace {

using namespace rowferry;
using Clock = std::chrono::steady_clock;

// Counts arrivals; Wait returns the seconds from the first to the last one
// once `want` arrived or nothing came for two seconds.
class Counter {
  public:
    void Hit() {
        // Hit runs on the delivering thread while main sits in Wait, so the count and both times
        // change under one lock and Wait reads a matching set.
        std::lock_guard lock(m_);
        auto now = Clock::now();
        if (n_++ == 0) first_ = now;
        last_ = now;
        cv_.notify_all();
    }
    std::pair<size_t, double> Wait(size_t want) {
        std::unique_lock lock(m_);
        size_t seen = n_;
        while (n_ < want) {
            // The two-second limit starts afresh after each wake that saw new arrivals, so a slow
            // burst is waited out and only silence ends the wait early. If 19990 of 20000 arrive,
            // the result is 19990, and the final silence is not in the time because last_ is the
            // last arrival.
            if (!cv_.wait_for(lock, std::chrono::seconds(2), [&] { return n_ != seen; })) break;
            seen = n_;
        }
        return {n_, std::chrono::duration<double>(last_ - first_).count()};
    }

  private:
    std::mutex m_;
    std::condition_variable cv_;
    size_t n_ = 0;
    Clock::time_point first_, last_;
};

std::string Payload(int i) {
    return R"({"modelId":"m1","nodeId":"n1","uid":"B1","time":1700000000000,"fields":{"t":)" +
           std::to_string(i) + R"(,"h":55.5,"s":"ok"}})";
}

void Burst(::mqtt::async_client& pub, const std::string& topic, int messages) {
    for (int i = 0; i < messages; ++i) {
        // Retries the same i until the client accepts it, so a full buffer slows the burst down
        // but skips no message.
        while (true) {
            try {
                pub.publish(topic, Payload(i), 0, false);
                break;
            } catch (const ::mqtt::exception&) {
                std::this_thread::yield();  // the client's send buffer is full
            }
        }
    }
}

// Takes a copy, so sorting leaves the caller's round order alone. v must not be empty; an even
// count gives the upper middle value, 30 for {10, 20, 30, 40}.
double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s PORT [MESSAGES] [ROUNDS]\n", argv[0]);
        return 2;
    }
    const std::string uri = std::string("tcp://127.0.0.1:") + argv[1];
    const int messages = argc > 2 ? std::stoi(argv[2]) : 20000;
    const int rounds = argc > 3 ? std::stoi(argv[3]) : 5;

    auto opts = ::mqtt::connect_options_builder().clean_session(true).finalize();
    ::mqtt::async_client pub(uri, "bench-pub", 100000, nullptr);
    pub.connect(opts)->wait();
    ::mqtt::async_client plain(uri, "bench-plain");
    plain.connect(opts)->wait();

    broker::mqtt::Options o;
    o.host = "127.0.0.1";
    o.port = std::stoi(argv[1]);
    o.clientId = "bench-hub";
    auto conn = broker::mqtt::Connection::Connect(o, nullptr);
    if (!conn) {
        std::fprintf(stderr, "connect: %s\n", conn.error().text().c_str());
        return 1;
    }

    std::vector<double> plainRates, hubRates;
    uint64_t dropped = 0;
    for (int r = 0; r < rounds; ++r) {
        Counter plainCount;
        // The callback is in place and the subscription acknowledged before the burst starts,
        // because the broker does not keep QoS 0 messages for a later subscriber.
        plain.set_message_callback([&](::mqtt::const_message_ptr) { plainCount.Hit(); });
        plain.subscribe("bench/plain", 0)->wait();
        Burst(pub, "bench/plain", messages);
        auto [pn, ps] = plainCount.Wait(messages);
        plain.unsubscribe("bench/plain")->wait();

        // The gateway engine's road: decode, publish on the hub (100 ms, 10).
        forward::Publisher hub(std::chrono::milliseconds(100), 10);
        auto sub = hub.Subscribe();
        Counter hubCount;
        // Declared after sub and hubCount, so the thread is joined before either of them is
        // destroyed. The stop token goes into Pop so that request_stop can end the loop.
        std::jthread reader([&](std::stop_token stop) {
            while (sub->Pop(stop)) hubCount.Hit();
        });
        (*conn)->Subscribe("bench/hub", 0, [&](const std::string&, const std::string& payload) {
            auto m = std::make_shared<records::DataMessage>();
            // DecodeText returns an error on failure; such a payload never reaches the hub and is
            // missing from hubCount.
            if (!records::DecodeText(payload, *m)) hub.Publish(m);
        });
        Burst(pub, "bench/hub", messages);
        auto [hn, hs] = hubCount.Wait(messages);
        (void)(*conn)->Unsubscribe("bench/hub");
        // Each round has its own hub, so its drops are added up here before it goes out of scope.
        dropped += hub.Dropped();
        reader.request_stop();

        // Rates use the messages that arrived, not those sent: 20000 in 0.5 s gives 40000. With no
        // or one arrival the time span is zero and the rate is recorded as 0.
        plainRates.push_back(ps > 0 ? pn / ps : 0);
        hubRates.push_back(hs > 0 ? hn / hs : 0);
        std::printf("round %d: plain %zu msgs %.0f msg/s, hub %zu msgs %.0f msg/s\n", r + 1, pn,
                    plainRates.back(), hn, hubRates.back());
    }
    // The two medians are taken separately, so the ratio may compare different rounds.
    const double p = Median(plainRates), h = Median(hubRates);
    std::printf(
        "median of %d rounds of %d messages: plain Paho %.0f msg/s, broker->hub->subscriber "
        "%.0f msg/s, ratio %.2f, hub drops %llu\n",
        rounds, messages, p, h, p > 0 ? h / p : 0, static_cast<unsigned long long>(dropped));
    plain.disconnect()->wait();
    pub.disconnect()->wait();
    return 0;
}
