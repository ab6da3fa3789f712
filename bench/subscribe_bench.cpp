// Time from the call to the last uid subscribed, for many uids on MQTT: one
// uid per call of the data source, awaited in turn, next to the batched
// subscription the gateway engine makes (all uids in one call). Each way gets
// uids of its own. With a
// RabbitMQ broker also given, the engine's subscription there: the queue,
// exchange, bind, QoS and consume of every uid sent in pipelined batches, with a
// queue per uid and with one shared queue. There the broker's own work on
// durable queues and bindings, not the round trips, sets the time.
//
//   subscribe_bench PORT [UIDS] [ROUNDS] [AMQP_PORT USER PASSWORD [RABBIT_UIDS]]
//
// The ports are a mosquitto and a RabbitMQ on loopback, e.g. MQTT_PORT and
// RABBIT_PORT of the env files that `scripts/services.sh start mosquitto
// rabbitmq` writes.
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "base/text.h"
#include "broker/data_source.h"
#include "broker/mqtt/mqtt.h"
#include "broker/rabbit/rabbit.h"

namespace {

using namespace rowferry;
using Clock = std::chrono::steady_clock;

std::vector<std::string> Uids(size_t n) {
    const std::string run = base::text::GetRandomString(6);
    std::vector<std::string> uids(n);
    for (size_t i = 0; i < n; ++i) uids[i] = "bench-" + run + "-" + std::to_string(i);
    return uids;
}

void Ignore(const std::string&, const std::string&) {}

// Seconds taken, or a negative figure when a subscription failed.
double OneByOne(broker::DataSource& source, const std::vector<std::string>& uids) {
    const auto start = Clock::now();
    for (const auto& uid : uids) {
        if (auto err = source.Subscribe({uid}, Ignore).err) {
            std::fprintf(stderr, "%s: %s\n", uid.c_str(), err->text().c_str());
            return -1;
        }
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double Batched(broker::DataSource& source, const std::vector<std::string>& uids) {
    const auto start = Clock::now();
    auto done = source.Subscribe(uids, Ignore);
    const double took = std::chrono::duration<double>(Clock::now() - start).count();
    if (done.err) {
        std::fprintf(stderr, "%s: %s\n", done.failedUid.c_str(), done.err->text().c_str());
        return -1;
    }
    return took;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s PORT [UIDS] [ROUNDS]\n", argv[0]);
        return 2;
    }
    const size_t n = argc > 2 ? std::stoul(argv[2]) : 10000;
    const int rounds = argc > 3 ? std::stoi(argv[3]) : 3;
    for (int round = 0; round < rounds; ++round) {
        // A fresh connection per round, so that no round pays for another's
        // subscriptions on the broker.
        broker::mqtt::Options o;
        o.host = "127.0.0.1";
        o.port = std::stoi(argv[1]);
        o.clientId = "subscribe-bench-" + base::text::GetRandomString(8);
        auto conn = broker::mqtt::Connection::Connect(o, nullptr);
        if (!conn) {
            std::fprintf(stderr, "connect: %s\n", conn.error().text().c_str());
            return 1;
        }
        broker::mqtt::Client = std::move(*conn);
        auto source = broker::MqttDataSource("data/");
        const double one = OneByOne(*source, Uids(n));
        const double batched = Batched(*source, Uids(n));
        std::printf("round %d: %zu uids  one by one %.3f s  batched %.3f s\n", round + 1, n, one,
                    batched);
        broker::mqtt::Client.reset();
        if (one < 0 || batched < 0) return 1;
    }
    if (argc < 7) return 0;
    broker::rabbit::Params p;
    p.host = "127.0.0.1";
    p.port = std::stoi(argv[4]);
    p.username = argv[5];
    p.password = argv[6];
    const size_t rabbitUids = argc > 7 ? std::stoul(argv[7]) : n;
    auto conn = broker::rabbit::AmqpConnection::Open(p);
    if (!conn) {
        std::fprintf(stderr, "connect: %s\n", conn.error().text().c_str());
        return 1;
    }
    auto channel = (*conn)->OpenChannel();
    if (!channel) {
        std::fprintf(stderr, "channel: %s\n", channel.error().text().c_str());
        return 1;
    }
    broker::rabbit::conn = std::move(*conn);
    broker::rabbit::Channel = std::move(*channel);
    for (const char* queue : {"", "rowferry-bench"}) {
        const double took = Batched(*broker::RabbitDataSource(queue, "data."), Uids(rabbitUids));
        std::printf("rabbit, %s: %zu uids  %.3f s\n",
                    *queue ? "one shared queue" : "a queue per uid", rabbitUids, took);
        if (took < 0) return 1;
    }
    return 0;
}
