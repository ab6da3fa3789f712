// Per-message forwarding throughput of a running rowferry next to its limit: a
// plain client inserting the same rows one by one on one connection.
//
//   forward_bench DRIVER HOST PORT USER PASSWORD DB MQTT_PORT ROWFERRY_PID [MESSAGES]
//
// The plain client fills bench_plain; then the same number of messages, each
// carrying every mapped column of the rowferry record that writes bench_fwd,
// is published at fractions of the plain rate. A rate counts as sustained
// when every message became a row. Prints one line: the plain rate, the
// highest sustained rate, their ratio, rowferry's CPU seconds per 10,000
// messages at that rate and its peak resident memory. The sustained rate is
// measured from the first publication to the last row written.
#include <mqtt/async_client.h>
#include <soci/soci.h>

#include <unistd.h>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "orm/connect.h"

namespace {

using namespace std::chrono;
using rowferry::orm::ConnectParams;
using rowferry::orm::Dialect;

double Seconds(steady_clock::duration d) {
    return duration<double>(d).count();
}

// User and system CPU seconds of `pid` so far.
double CpuSeconds(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), {});
    std::istringstream f(stat.substr(stat.rfind(')') + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; f >> field; ++i) {
        if (i == 14) utime = std::stol(field);
        if (i == 15) {
            stime = std::stol(field);
            break;
        }
    }
    return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

// Peak resident memory of `pid` in MiB.
double PeakRssMiB(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    }
    return 0;
}

long long Rows(soci::session& s, const std::string& table) {
    long long n = 0;
    s << "SELECT COUNT(*) FROM " + table, soci::into(n);
    return n;
}

// Rows per second of one-by-one inserts on one connection.
double PlainRate(soci::session& s, int messages) {
    s << "DELETE FROM bench_plain";
    std::string dev = "bench-1";
    double c1 = 0, c2 = 0, c3 = 0;
    soci::statement st = (s.prepare << "INSERT INTO bench_plain (dev, c1, c2, c3) VALUES "
                                       "(:dev, :c1, :c2, :c3)",
                          soci::use(dev), soci::use(c1), soci::use(c2), soci::use(c3));
    const auto start = steady_clock::now();
    for (int i = 0; i < messages; ++i) {
        c1 = i;
        c2 = i * 0.5;
        c3 = i * 2;
        st.execute(true);
    }
    return messages / Seconds(steady_clock::now() - start);
}

void Publish(mqtt::async_client& pub, const char* payload) {
    while (true) {
        try {
            pub.publish("data/bench-1", payload, std::strlen(payload), 1, false);
            return;
        } catch (const mqtt::exception&) {
            std::this_thread::yield();  // the client's send buffer is full
        }
    }
}

// Publishes a message every 200 ms until rowferry has subscribed and writes.
void WaitReady(soci::session& s, mqtt::async_client& pub) {
    const char* probe =
        R"({"modelId":"m-bench","nodeId":"n","fields":{"t1":0,"t2":0,"t3":0},"uid":"bench-1"})";
    while (Rows(s, "bench_fwd") == 0) {
        Publish(pub, probe);
        std::this_thread::sleep_for(200ms);
    }
}

struct Run {
    double rate = 0;     // offered publish rate
    long long rows = 0;  // rows written
    double cpu = 0;      // rowferry's CPU seconds
    double written = 0;  // rows per second from the first publication to the last row
};

// Publishes `messages` at `rate` per second and waits until the rows stop coming.
Run Forward(soci::session& s, mqtt::async_client& pub, int pid, int messages, double rate) {
    s << "DELETE FROM bench_fwd";
    const double cpu0 = CpuSeconds(pid);
    const auto start = steady_clock::now();
    for (int i = 0; i < messages; ++i) {
        std::this_thread::sleep_until(
            start + duration_cast<steady_clock::duration>(duration<double>(i / rate)));
        char payload[256];
        std::snprintf(
            payload, sizeof payload,
            R"({"modelId":"m-bench","nodeId":"n","fields":{"t1":%d,"t2":%g,"t3":%d},)"
            R"("uid":"bench-1","time":%lld,"inputMap":{}})",
            i, i * 0.5, i * 2,
            (long long)duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
        Publish(pub, payload);
    }
    long long rows = 0, last = -1;
    auto changed = steady_clock::now();
    while (rows < messages && steady_clock::now() - changed < 3s) {
        std::this_thread::sleep_for(50ms);
        rows = Rows(s, "bench_fwd");
        if (rows != last) changed = steady_clock::now();
        last = rows;
    }
    return {rate, rows, CpuSeconds(pid) - cpu0, rows / Seconds(changed - start)};
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 9) {
        std::fprintf(stderr,
                     "usage: %s DRIVER HOST PORT USER PASSWORD DB MQTT_PORT ROWFERRY_PID "
                     "[MESSAGES]\n",
                     argv[0]);
        return 2;
    }
    const std::string driver = argv[1];
    const ConnectParams params{driver == "mysql" ? Dialect::MySQL : Dialect::Postgres,
                               argv[2],
                               std::stoll(argv[3]),
                               argv[4],
                               argv[5],
                               argv[6]};
    const int mqttPort = std::stoi(argv[7]), pid = std::stoi(argv[8]);
    const int messages = argc > 9 ? std::stoi(argv[9]) : 5000;

    auto session = rowferry::orm::OpenSession(params);
    if (!session) {
        std::fprintf(stderr, "connect: %s\n", session.error().text().c_str());
        return 1;
    }
    soci::session& s = **session;
    mqtt::async_client pub("tcp://127.0.0.1:" + std::to_string(mqttPort), "forward-bench", 100000,
                           nullptr);
    pub.connect(mqtt::connect_options_builder().clean_session(true).finalize())->wait();

    WaitReady(s, pub);
    const double plain = PlainRate(s, messages);
    Run best;
    for (double share : {0.5, 0.9, 1.0, 1.2, 1.5, 2.0}) {
        Run r = Forward(s, pub, pid, messages, plain * share);
        std::fprintf(stderr, "%s: %.0f msg/s offered -> %lld/%d rows at %.0f rows/s, %.2f CPU s\n",
                     driver.c_str(), r.rate, r.rows, messages, r.written, r.cpu);
        if (r.rows == messages && r.written > best.written) best = r;
    }
    pub.disconnect()->wait();
    std::printf("%-8s %12.0f %14.0f %7.2f %16.2f %12.1f\n", driver.c_str(), plain, best.written,
                best.written / plain, best.rate > 0 ? best.cpu * 10000.0 / messages : 0.0,
                PeakRssMiB(pid));
    return 0;
}
