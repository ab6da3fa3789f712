// Hostile input to the built binary: damaged configuration files start the
// service with its defaults; realtime messages and request bodies nested far
// deeper than the decoder's limit are refused with their usual lines, and the
// process goes on.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <regex>

#include "e2e/forward_support.h"

namespace rowferry::testing {
namespace {

std::string Repeat(const std::string& part, size_t n) {
    std::string out;
    out.reserve(part.size() * n);
    for (size_t i = 0; i < n; ++i) out += part;
    return out;
}

constexpr size_t kDeep = 100000;
// Reported with the record that skipped it and the count (all records here
// are "gw r-u-deep-...").
const char* kDeepWarning =
    "level=warning msg=\"接收采集数据格式转换错误:json: nesting deeper than 512 (网关 gw r-u-deep-";

// A realtime data message of `uid` with one field nested 100,000 deep.
std::string DeepMessage(const std::string& uid) {
    return R"({"modelId": "m", "nodeId": "n", "uid": ")" + uid +
           R"(", "time": 1, "fields": {"t1": )" + Repeat("[", kDeep) + Repeat("]", kDeep) + "}}";
}

TEST(HostileInput, DamagedConfigurationFilesStartWithTheDefaults) {
    struct Case {
        std::string format;
        std::string body;  // each sets the log level to debug ahead of the damage
        std::string error;
    };
    const Case cases[] = {
        {"yaml", "log:\n  level: debug\nkey: &a [*a]\n", "yaml: nesting deeper than 512"},
        {"yaml",
         "log:\n  level: debug\na: &a [x, x, x, x, x, x, x, x, x, x]\nb: &b [*a, *a, *a, *a, *a, "
         "*a, *a, *a, *a, *a]\nc: &c [*b, *b, *b, *b, *b, *b, *b, *b, *b, *b]\nd: &d [*c, *c, "
         "*c, *c, *c, *c, *c, *c, *c, *c]\ne: [*d, *d, *d, *d, *d, *d, *d, *d, *d, *d]\n",
         "yaml: more than 100000 values"},
        {"toml", "[log]\nlevel = \"debug\"\n" + Repeat("a.", kDeep) + "a = 1\n",
         "toml: nesting deeper than 512"},
        {"json", "{\"log\": {\"level\": \"debug\"}, \"k\": " + Repeat("[", kDeep) + "}",
         "json: nesting deeper than 512"},
        {"hcl", "log { level = \"debug\" }\n" + Repeat("a {", kDeep),
         "hcl: line 2: nesting deeper"},
        {"ini", "[log]\nlevel = debug\n" + std::string("x\0", 2), "ini: NUL byte at offset 21"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.format + ": " + c.error);
        TempDir dir;
        std::ofstream(dir.path() / ("config." + c.format), std::ios::binary) << c.body;
        const int port = FreePort();
        Process p({BinaryPath(), "-config", dir.path().string(), "-configSuffix", c.format},
                  dir.path(),
                  {{"SERVICE.ENABLE", "true"},
                   {"SERVICE.HOST", "127.0.0.1"},
                   {"SERVICE.PORT", std::to_string(port)}});
        auto doc = GetWhenUp("127.0.0.1", port, "/rowferry/swagger/doc.json");
        ASSERT_TRUE(doc) << p.Stderr();
        EXPECT_EQ(doc->status, 200);
        EXPECT_TRUE(std::regex_search(
            p.Stderr(),
            std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d 读取配置错误, )" +
                       std::regex_replace(c.error, std::regex(R"([.\[\]])"), R"(\$&)"))))
            << p.Stderr();
        p.Signal(SIGTERM);
        EXPECT_EQ(p.Wait(), 0);
        // The default level (error) hides the information line of the stop.
        EXPECT_EQ(p.Stdout().find("关闭服务"), std::string::npos) << p.Stdout();
    }
}

// Publishes `payload` (none: clears the retained message) on `topic` of the
// broker at `mqttPort` from a file: the message is too long for an argument.
void PublishFile(int mqttPort, const std::string& topic, const std::string& payload, bool retain) {
    TempDir dir;
    const auto file = dir.path() / "payload";
    std::ofstream(file, std::ios::binary) << payload;
    const std::string cmd = "mosquitto_pub -h 127.0.0.1 -p " + std::to_string(mqttPort) + " -t '" +
                            topic + "' " + (payload.empty() ? "-n" : "-f '" + file.string() + "'") +
                            (retain ? " -r" : "");
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("mosquitto_pub failed: " + cmd);
}

// One record writing data point t1 of asset `uid` into a new MariaDB table.
struct Target {
    Target(std::string uidOf, std::string tableOf)
        : uid(std::move(uidOf)), table(std::move(tableOf)) {
        Exec(kMariaDB, "DROP TABLE IF EXISTS " + table);
        Exec(kMariaDB, "CREATE TABLE " + table + " (id INT AUTO_INCREMENT PRIMARY KEY, v DOUBLE)");
    }
    Json Records() const {
        return Json::array(
            {Record("r-" + uid, SettingsOf(kMariaDB), table,
                    {{"messageType", "realData"}, {"tags", {Mapping("v", "t1", uid)}}})});
    }
    long long Rows() const { return Count(kMariaDB, table); }
    // Whether the message `publish` sends becomes a row.
    bool Written(const std::function<void()>& publish) const {
        const long long rows = Rows();
        publish();
        return Eventually([&] { return Rows() > rows; }, 20s);
    }

    const std::string uid, table;
    const int mqtt = ServicePort("MQTT_PORT");
};

TEST(DeepMessages, OnMqttAreDroppedAndTheNextBecomesARow) {
    const Target t("u-deep-mqtt", "deep_mqtt");
    PlatformSim sim(Fixture(t.Records()));
    Forwarder rowferry(sim, t.mqtt);
    ASSERT_TRUE(PublishUntil(t.mqtt, t.uid, {{"t1", 1}}, [&] { return t.Rows() > 0; }))
        << rowferry.Log();

    PublishFile(t.mqtt, "data/" + t.uid, DeepMessage(t.uid), false);
    ASSERT_TRUE(rowferry.WaitLog(kDeepWarning)) << rowferry.Log().substr(0, 4000);
    EXPECT_TRUE(t.Written([&] { Publish(t.mqtt, t.uid, {{"t1", 2}}); })) << rowferry.Log();

    // A deeply nested request body gets the answer of any undecodable body.
    auto debug = rowferry.Http().Post(
        "/rowferry/debug", "{\"settings\": " + DeepMessage(t.uid) + "}", "application/json");
    ASSERT_TRUE(debug);
    EXPECT_EQ(debug->status, 400);
    EXPECT_EQ(Json::parse(debug->body),
              Json({{"json", "解析传入的参数失败:json: nesting deeper than 512"}}));
    EXPECT_EQ(rowferry.Terminate(10s), 0);
}

TEST(DeepMessages, RetainedOnMqttAcrossARestart) {
    const Target t("u-deep-retained", "deep_retained");
    PlatformSim sim(Fixture(t.Records()));
    PublishFile(t.mqtt, "data/" + t.uid, DeepMessage(t.uid), true);
    for (int start = 0; start < 2; ++start) {
        SCOPED_TRACE("start " + std::to_string(start));
        Forwarder rowferry(sim, t.mqtt);
        EXPECT_TRUE(rowferry.WaitLog(kDeepWarning)) << rowferry.Log().substr(0, 4000);
        EXPECT_TRUE(t.Written([&] { Publish(t.mqtt, t.uid, {{"t1", start}}); })) << rowferry.Log();
        EXPECT_EQ(rowferry.Terminate(10s), 0);
    }
    PublishFile(t.mqtt, "data/" + t.uid, "", true);
}

TEST(DeepMessages, OnRabbitAreDroppedAndTheNextBecomesARow) {
    const Target t("u-deep-rabbit", "deep_rabbit");
    PlatformSim sim(Fixture(t.Records()));
    Forwarder rowferry(sim, t.mqtt, "info", RabbitSettings());
    const std::string key = "data." + t.uid;
    auto message = [&](int v) {
        return Json{
            {"modelId", "m"}, {"nodeId", "n"}, {"uid", t.uid}, {"time", 1}, {"fields", {{"t1", v}}}}
            .dump();
    };
    // Subscribed once a message is routed to a queue.
    ASSERT_TRUE(Eventually([&] { return PublishRabbit(key, message(1)); }, 30s)) << rowferry.Log();
    ASSERT_TRUE(Eventually([&] { return t.Rows() > 0; })) << rowferry.Log();

    ASSERT_TRUE(PublishRabbit(key, DeepMessage(t.uid)));
    ASSERT_TRUE(rowferry.WaitLog(kDeepWarning)) << rowferry.Log().substr(0, 4000);
    EXPECT_TRUE(t.Written([&] { EXPECT_TRUE(PublishRabbit(key, message(2))); }));
    EXPECT_EQ(rowferry.Terminate(10s), 0);
}

}  // namespace
}  // namespace rowferry::testing
