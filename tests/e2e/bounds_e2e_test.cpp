// Memory of the built binary bounded by bytes against hostile volumes: a huge
// platform answer, a batch record flooded with field names it does not map,
// and floods of 1 MB payloads on MQTT and RabbitMQ towards a record that
// writes slowly. Each keeps the process's peak resident memory (VmHWM) under
// a bound and says what it dropped.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "e2e/forward_support.h"

namespace rowferry::testing {
namespace {

constexpr long kMiB = 1024;  // in KiB, as /proc reports memory
constexpr long kPeakBound = 64 * kMiB;

// Checks the process's peak resident memory, and records it with the test's
// results (--gtest_output).
void ExpectPeakUnder(const Forwarder& rowferry, long bound, const std::string& what = "") {
    const long peak = rowferry.PeakKiB();
    ::testing::Test::RecordProperty("peakKiB" + what, std::to_string(peak));
    EXPECT_GT(peak, 0);
    EXPECT_LT(peak, bound) << "peak resident memory in KiB";
}

// The level that keeps each message and batch out of the log: the lines of 1
// MB payloads would be the largest thing in it.
const char* kQuiet = "warn";

// A platform behind the router that issues tokens and answers the records'
// read with `total` bytes of JSON-looking text, with its length or in chunks.
class HugeAnswers {
  public:
    HugeAnswers(size_t total, bool chunked) : total_(total) {
        server_.Get("/core/auth/token", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(R"({"token":"t","expires":36000000000000})", "application/json");
        });
        server_.Get("/gateway/gateway/type/dbClient", [this, chunked](const httplib::Request&,
                                                                      httplib::Response& res) {
            auto provide = [this](size_t offset, httplib::DataSink& sink) {
                if (offset >= total_) {
                    sink.done();
                    return true;
                }
                return sink.write(block_.data(), block_.size());
            };
            if (chunked) {
                res.set_chunked_content_provider("application/json", provide);
            } else {
                res.set_content_provider(total_, "application/json",
                                         [provide](size_t offset, size_t, httplib::DataSink& sink) {
                                             return provide(offset, sink);
                                         });
            }
        });
        port_ = server_.bind_to_any_port("127.0.0.1");
        serving_ = std::jthread([this] { server_.listen_after_bind(); });
    }
    ~HugeAnswers() { server_.stop(); }
    int Port() const { return port_; }

  private:
    const size_t total_;
    const std::string block_ = "[" + std::string(64 * 1024 - 2, ' ') + "]";
    httplib::Server server_;
    int port_ = 0;
    std::jthread serving_;
};

TEST(BoundedMemory, A400MBPlatformAnswerFailsWithALineAndKeepsMemoryUnder64MiB) {
    for (bool chunked : {true, false}) {
        SCOPED_TRACE(chunked ? "chunked" : "with its length");
        HugeAnswers platform(400u << 20, chunked);
        PlatformSim unused(Fixture(Json::array()));
        Forwarder rowferry(unused, ServicePort("MQTT_PORT"), kQuiet,
                           {{"TRAEFIK.PORT", std::to_string(platform.Port())}});
        ASSERT_TRUE(rowferry.WaitLog("level=error msg=\"启动错误:查询db网关数据错误,"));
        const std::string log = rowferry.Log();
        EXPECT_NE(log.find("/gateway/gateway/type/dbClient\\\": the answer is longer than "
                           "33554432 bytes; platform "),
                  std::string::npos)
            << log;
        ExpectPeakUnder(rowferry, kPeakBound, chunked ? "Chunked" : "WithLength");
        EXPECT_EQ(rowferry.Terminate(10s), 0);
    }
}

// Publishes each payload as one message on `topic` through one mosquitto_pub
// process (QoS 1: none is lost); a payload is one line.
void PublishLines(int mqttPort, const std::string& topic,
                  const std::vector<std::string>& payloads) {
    const std::string cmd =
        "mosquitto_pub -h 127.0.0.1 -p " + std::to_string(mqttPort) + " -q 1 -l -t '" + topic + "'";
    FILE* pipe = popen(cmd.c_str(), "w");
    if (pipe == nullptr) throw std::runtime_error("cannot run " + cmd);
    for (const auto& p : payloads) std::fputs((p + "\n").c_str(), pipe);
    if (pclose(pipe) != 0) throw std::runtime_error("mosquitto_pub failed: " + cmd);
}

TEST(BoundedMemory, ABatchRecordFloodedWithUnmappedFieldNamesWritesItsTagsAtEachTick) {
    Exec(kMariaDB, "DROP TABLE IF EXISTS bounded_batch");
    Exec(kMariaDB, "CREATE TABLE bounded_batch (id INT AUTO_INCREMENT PRIMARY KEY, v DOUBLE)");
    const std::string uid = "u-bounded-batch";
    PlatformSim sim(
        Fixture(Json::array({Record("r-bounded-batch", SettingsOf(kMariaDB), "bounded_batch",
                                    {{"interval", 2}, {"tags", {Mapping("v", "t1", uid)}}})})));
    const int mqtt = ServicePort("MQTT_PORT");
    Forwarder rowferry(sim, mqtt, kQuiet);
    ASSERT_TRUE(PublishUntil(mqtt, uid, {{"t1", 0}}, [] {
        return Count(kMariaDB, "bounded_batch") > 0;
    })) << rowferry.Log();

    // 200,000 distinct field names with values of 400 bytes, in two floods of
    // 25 messages of 4,000 names (1.7 MB each), each message with the mapped
    // t1; each flood kept until its tick would take well over 64 MiB.
    constexpr int kMessages = 50, kNamesEach = 4000;
    const std::string value(400, 'v');
    std::vector<std::string> flood;
    for (int n = 1; n <= kMessages; ++n) {
        Json fields = Json::object();
        for (int i = 0; i < kNamesEach; ++i) fields[fmt::format("f{}-{}", n, i)] = value;
        fields["t1"] = n;
        flood.push_back(DataMessage(uid, fields));
        if (n % (kMessages / 2) != 0) continue;
        PublishLines(mqtt, "data/" + uid, flood);
        flood.clear();
        // The tick after the flood writes its last value of t1.
        EXPECT_TRUE(Eventually(
            [&] { return Count(kMariaDB, "bounded_batch WHERE v = " + std::to_string(n)) > 0; },
            30s))
            << n << "\n"
            << rowferry.Log().substr(0, 4000);
    }
    ExpectPeakUnder(rowferry, kPeakBound);
    EXPECT_EQ(rowferry.Metric("rowferry_batch_drops_total{gateway=\"r-bounded-batch\"}"), 0u);
    EXPECT_EQ(rowferry.Terminate(10s), 0);
}

// Four records on asset `uid` writing into one table that takes 200 ms per
// row, so that a flood waits for them: each record holds its own copy of what
// waits for it.
struct SlowRecords {
    explicit SlowRecords(std::string uidOf) : uid(std::move(uidOf)), table("bounded_" + uid) {
        std::replace(table.begin(), table.end(), '-', '_');
        Exec(kMariaDB, "DROP TABLE IF EXISTS " + table);
        Exec(kMariaDB, "CREATE TABLE " + table + " (id INT AUTO_INCREMENT PRIMARY KEY, v DOUBLE)");
        Exec(kMariaDB, "CREATE TRIGGER " + table + "_slow BEFORE INSERT ON " + table +
                           " FOR EACH ROW SET @slept = SLEEP(0.2)");
    }
    Json Records() const {
        Json records = Json::array();
        for (int i = 0; i < 4; ++i) {
            records.push_back(
                Record(fmt::format("r-{}-{}", uid, i), SettingsOf(kMariaDB), table,
                       {{"messageType", "realData"}, {"tags", {Mapping("v", "t1", uid)}}}));
        }
        return records;
    }
    // The drops of the first record.
    std::string Drops() const { return "rowferry_record_drops_total{gateway=\"r-" + uid + "-0\"}"; }
    // A message of 1 MB: t1 = `n` and an unmapped text.
    std::string Payload(int n) const {
        return DataMessage(uid, {{"t1", n}, {"blob", std::string(1u << 20, 'b')}});
    }
    long long Rows() const { return Count(kMariaDB, table); }

    const std::string uid;
    std::string table;
};

constexpr int kFlood = 150;  // 150 MB, against budgets of 2 MiB
const std::map<std::string, std::string> kBudgets = {{"FORWARD.QUEUEBYTES", "2097152"},
                                                     {"RABBIT.DELIVERYBYTES", "2097152"},
                                                     {"MQTT.DELIVERYBYTES", "2097152"}};

TEST(BoundedMemory, AFloodOf1MBPayloadsOnMqttStaysWithinTheByteBudget) {
    const SlowRecords r("u-flood-mqtt");
    PlatformSim sim(Fixture(r.Records()));
    const int mqtt = ServicePort("MQTT_PORT");
    Forwarder rowferry(sim, mqtt, kQuiet, kBudgets);
    ASSERT_TRUE(PublishUntil(mqtt, r.uid, {{"t1", 0}}, [&] { return r.Rows() > 0; }))
        << rowferry.Log();
    std::vector<std::string> flood;
    for (int n = 1; n <= kFlood; ++n) flood.push_back(r.Payload(n));
    PublishLines(mqtt, "data/" + r.uid, flood);
    // The record took what fitted and dropped the rest, counting it.
    const std::string drops = r.Drops();
    ASSERT_TRUE(Eventually([&] { return rowferry.Metric(drops) > 0; }, 30s)) << rowferry.Log();
    EXPECT_TRUE(
        rowferry.WaitLog("level=warning msg=\"网关 gw r-" + r.uid + "-0 处理不及,丢弃数据 "))
        << rowferry.Log();
    ExpectPeakUnder(rowferry, kPeakBound);
    EXPECT_EQ(rowferry.Terminate(10s), 0);
}

TEST(BoundedMemory, AFloodOf1MBPayloadsOnRabbitStaysWithinTheByteBudget) {
    const SlowRecords r("u-flood-rabbit");
    PlatformSim sim(Fixture(r.Records()));
    auto env = RabbitSettings();
    env.insert(kBudgets.begin(), kBudgets.end());
    Forwarder rowferry(sim, ServicePort("MQTT_PORT"), kQuiet, env);
    const std::string key = "data." + r.uid;
    ASSERT_TRUE(Eventually([&] { return PublishRabbit(key, r.Payload(0)); }, 30s))
        << rowferry.Log();
    std::vector<std::jthread> publishers;
    for (int p = 0; p < 4; ++p) {
        publishers.emplace_back([&, p] {
            for (int n = 1 + p; n <= kFlood; n += 4) PublishRabbit(key, r.Payload(n));
        });
    }
    publishers.clear();  // joined
    const std::string drops = r.Drops();
    ASSERT_TRUE(Eventually([&] { return rowferry.Metric(drops) > 0; }, 30s)) << rowferry.Log();
    ExpectPeakUnder(rowferry, kPeakBound);
    EXPECT_EQ(rowferry.Terminate(10s), 0);
}

}  // namespace
}  // namespace rowferry::testing
