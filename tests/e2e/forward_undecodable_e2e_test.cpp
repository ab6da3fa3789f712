// The error policy of the built binary on the road: a flood of payloads that
// cannot be decoded (invalid JSON, a time that is not a whole number, nesting
// over the decoder's bound) on one record's asset costs a few log lines, each
// with the count it stands for, is counted on /metrics per record, and the
// next good message becomes a row.
#include <gtest/gtest.h>

#include <cstdio>

#include "e2e/forward_support.h"
#include "support/report_lines.h"

namespace rowferry::testing {
namespace {

constexpr int kFlood = 3000;
const char* kUid = "u-undecodable";
const char* kCounter = "rowferry_undecodable_messages_total{gateway=\"r-undecodable\"}";

// Publishes each payload as one message of `uid`, as fast as the broker takes
// them, through one mosquitto_pub process (QoS 1: none is lost).
void PublishAll(int mqttPort, const std::string& uid, const std::vector<std::string>& payloads) {
    const std::string cmd = "mosquitto_pub -h 127.0.0.1 -p " + std::to_string(mqttPort) +
                            " -q 1 -l -t 'data/" + uid + "'";
    FILE* pipe = popen(cmd.c_str(), "w");
    if (pipe == nullptr) throw std::runtime_error("cannot run " + cmd);
    for (const auto& p : payloads) std::fputs((p + "\n").c_str(), pipe);
    if (pclose(pipe) != 0) throw std::runtime_error("mosquitto_pub failed: " + cmd);
}

// The undecodable payloads of the flood: the three kinds in turn.
std::vector<std::string> Flood() {
    // The message object is one level, "fields" another: 511 lists make 513.
    const std::string deep = std::string(511, '[') + std::string(511, ']');
    const std::string kinds[] = {
        R"({"uid": "u-undecodable", "fields": {"t1": 1)",  // cut short
        R"({"uid": "u-undecodable", "fields": {"t1": 1}, "time": 1.5})",
        R"({"uid": "u-undecodable", "fields": {"t1": )" + deep + "}}",
    };
    std::vector<std::string> out;
    for (int i = 0; i < kFlood; ++i) out.push_back(kinds[i % 3]);
    return out;
}

// The report lines of the record's undecodable payloads.
ReportLines Undecodable(const Forwarder& rowferry) {
    return Reports(rowferry.Log(), "level=warning msg=\"接收采集数据格式转换错误:");
}

TEST(UndecodableFlood, GivesAFewCountedLinesACounterOfEveryPayloadAndTheNextGoodMessageARow) {
    Exec(kPostgres, "DROP TABLE IF EXISTS undecodable_rows");
    Exec(kPostgres, "CREATE TABLE undecodable_rows (id SERIAL PRIMARY KEY, v DOUBLE PRECISION)");
    PlatformSim sim(Fixture(Json::array(
        {Record("r-undecodable", SettingsOf(kPostgres), "undecodable_rows",
                {{"messageType", "realData"}, {"tags", {Mapping("v", "t1", kUid)}}})})));
    const int mqtt = ServicePort("MQTT_PORT");
    Forwarder rowferry(sim, mqtt);
    ASSERT_TRUE(PublishUntil(mqtt, kUid, {{"t1", -1}}, [&] {
        return Count(kPostgres, "undecodable_rows") > 0;
    })) << rowferry.Log();

    const auto start = std::chrono::steady_clock::now();
    PublishAll(mqtt, kUid, Flood());
    EXPECT_TRUE(Eventually([&] { return rowferry.Metric(kCounter) >= kFlood; }, 30s))
        << rowferry.Metric(kCounter) << "\n"
        << rowferry.Log().substr(0, 4000);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(rowferry.Metric(kCounter), static_cast<uint64_t>(kFlood));

    // At most one line a second, each with its count; what came after the
    // last line waits for the next one.
    const ReportLines lines = Undecodable(rowferry);
    EXPECT_TRUE(lines.uncounted.empty()) << "a line without its count: " << lines.uncounted[0];
    const auto& counts = lines.counts;
    ASSERT_FALSE(counts.empty()) << rowferry.Log().substr(0, 4000);
    EXPECT_EQ(rowferry.Count("(网关 gw r-undecodable, "), counts.size()) << "each names the record";
    EXPECT_EQ(counts.front(), 1u) << "the first is reported at once";
    EXPECT_LE(
        counts.size(),
        static_cast<size_t>(std::chrono::duration_cast<std::chrono::seconds>(took).count()) + 2)
        << rowferry.Log().substr(0, 4000);
    EXPECT_LE(counts.size(), 5u) << "a flood costs a few lines";
    EXPECT_LE(lines.Sum(), static_cast<uint64_t>(kFlood));
    EXPECT_EQ(rowferry.Count("level=error msg=\"接收采集数据格式转换错误:"), 0u);

    // The next good message becomes a row.
    EXPECT_TRUE(PublishUntil(mqtt, kUid, {{"t1", 42}}, [&] {
        return Count(kPostgres, "undecodable_rows WHERE v = 42") > 0;
    })) << rowferry.Log().substr(0, 4000);

    // One more undecodable payload a second after the last line reports
    // everything skipped since: the lines account for every payload.
    const auto more = Flood();
    int sent = 0;
    EXPECT_TRUE(Eventually(
        [&] {
            PublishAll(mqtt, kUid, {more[0]});
            ++sent;
            std::this_thread::sleep_for(1100ms);  // the report interval, not a wait for an event
            return Undecodable(rowferry).Sum() == kFlood + static_cast<uint64_t>(sent);
        },
        20s))
        << Undecodable(rowferry).Sum() << " of " << kFlood + sent << "\n"
        << rowferry.Log().substr(0, 4000);
    EXPECT_EQ(rowferry.Metric(kCounter), static_cast<uint64_t>(kFlood + sent));
    EXPECT_EQ(rowferry.Metric("rowferry_record_drops_total{gateway=\"r-undecodable\"}"), 0u);
    EXPECT_EQ(rowferry.Terminate(10s), 0);
}

}  // namespace
}  // namespace rowferry::testing
