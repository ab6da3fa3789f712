#pragma once
// Running the built binary as a forwarding service: a platform simulator that
// serves the gateway records, the broker and databases of the services fixture,
// realtime messages published with mosquitto_pub, and waits on tables and log
// lines.

#include <httplib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/eventually.h"
#include "support/http.h"
#include "support/platform_sim.h"
#include "support/process.h"
#include "support/services.h"
#include "support/sql_servers.h"

namespace rowferry::testing {

using Json = nlohmann::json;
using namespace std::chrono_literals;

inline const char* kAppKey = "fwd-key";
inline const char* kAppSecret = "fwd-secret";

// One column mapping: data point `tagId` of asset `uid` (node mode) or model
// `modelId` (model mode) into `dest`, with the mapping's role and the source's
// kind.
inline Json Mapping(const std::string& dest, const std::string& tagId, const std::string& uid = "",
                    const std::string& modelId = "", const std::string& role = "",
                    const std::string& srcType = "") {
    return {{"srcField",
             {{"id", tagId},
              {"name", tagId},
              {"type", srcType},
              {"model", {{"id", modelId}, {"name", "model " + modelId}}},
              {"node", {{"uid", uid}, {"name", "asset " + uid}}}}},
            {"destField", dest},
            {"type", role}};
}

// A "dbClient" gateway record writing into `table` of `settings`' database.
inline Json Record(const std::string& id, const records::GatewaySettings& db,
                   const std::string& table, Json settings) {
    Json s = db;
    s.update(settings);
    s["tableName"] = table;
    return {{"id", id}, {"name", "gw " + id}, {"type", "dbClient"}, {"settings", s}};
}

// A simulator fixture that serves `records`, the assets `nodes` and the latest
// values `latest`, with routing on and tokens required.
inline Json Fixture(const Json& records, const Json& nodes = Json::array(),
                    const Json& latest = Json::array()) {
    return {{"appKey", kAppKey},
            {"appSecret", kAppSecret},
            {"requireToken", true},
            {"resources", {{"gateway/gateway", records}, {"core/node", nodes}}},
            {"latest", latest}};
}

// One realtime data message of `uid`, as the platform sends it.
inline std::string DataMessage(const std::string& uid, const Json& fields) {
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    const Json m = {{"modelId", "m"}, {"nodeId", "n"}, {"fields", fields},
                    {"uid", uid},     {"time", now},   {"inputMap", Json::object()}};
    return m.dump();
}

// Publishes one realtime data message of `uid` on the broker at `mqttPort`.
inline void Publish(int mqttPort, const std::string& uid, const Json& fields) {
    const std::string cmd = "mosquitto_pub -h 127.0.0.1 -p " + std::to_string(mqttPort) +
                            " -t 'data/" + uid + "' -m '" + DataMessage(uid, fields) + "'";
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("mosquitto_pub failed: " + cmd);
}

// Publishes `count` realtime messages of `uid` at about `perSecond`, message n
// (from 0) carrying the fields `fields(n)`, through one mosquitto_pub process.
template <typename F>
void PublishStream(int mqttPort, const std::string& uid, int count, int perSecond, F fields) {
    const std::string cmd = "mosquitto_pub -h 127.0.0.1 -p " + std::to_string(mqttPort) +
                            " -q 1 -l -t 'data/" + uid + "'";
    FILE* pipe = popen(cmd.c_str(), "w");
    if (pipe == nullptr) throw std::runtime_error("cannot run " + cmd);
    const auto start = std::chrono::steady_clock::now();
    for (int n = 0; n < count; ++n) {
        // Paced in slices of 10 ms: the stream's rate, not a wait for an event.
        const auto due = start + std::chrono::microseconds(int64_t{1000000} * n / perSecond);
        if (due > std::chrono::steady_clock::now() + 10ms) std::this_thread::sleep_until(due);
        const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
        const Json m = {{"modelId", "m"}, {"nodeId", "n"}, {"fields", fields(n)},
                        {"uid", uid},     {"time", now},   {"inputMap", Json::object()}};
        std::fputs((m.dump() + "\n").c_str(), pipe);
    }
    if (pclose(pipe) != 0) throw std::runtime_error("mosquitto_pub failed: " + cmd);
}

// Publishes the message again every half second until `done` holds: messages
// sent before a pass has subscribed are not delivered.
template <typename F>
bool PublishUntil(int mqttPort, const std::string& uid, const Json& fields, F done,
                  std::chrono::milliseconds limit = 30s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        Publish(mqttPort, uid, fields);
        if (Eventually(done, 500ms)) return true;
    }
    return false;
}

// The settings that make the forwarder take realtime data from the services
// fixture's RabbitMQ.
inline std::map<std::string, std::string> RabbitSettings() {
    return {{"DATA.ACTION", "rabbit"},
            {"RABBIT.ENABLE", "true"},
            {"RABBIT.HOST", "127.0.0.1"},
            {"RABBIT.PORT", Service("RABBIT_PORT")},
            {"RABBIT.APIPORT", Service("RABBIT_API_PORT")},
            {"RABBIT.USERNAME", Service("RABBIT_USER")},
            {"RABBIT.PASSWORD", Service("RABBIT_PASSWORD")},
            {"RABBIT.VHOST", Service("RABBIT_VHOST")}};
}

// Publishes `payload` with routing key `key` on the exchange "data" through the
// broker's management interface; whether a queue took it.
inline bool PublishRabbit(const std::string& key, const std::string& payload) {
    httplib::Client api("127.0.0.1", ServicePort("RABBIT_API_PORT"));
    api.set_basic_auth(Service("RABBIT_USER"), Service("RABBIT_PASSWORD"));
    api.set_read_timeout(30s);
    std::string vhost = Service("RABBIT_VHOST");
    if (vhost.empty() || vhost == "/") vhost = "%2F";
    const Json body = {{"properties", Json::object()},
                       {"routing_key", key},
                       {"payload", payload},
                       {"payload_encoding", "string"}};
    auto answer =
        api.Post("/api/exchanges/" + vhost + "/data/publish", body.dump(), "application/json");
    if (!answer || answer->status != 200) return false;
    return Json::parse(answer->body).value("routed", false);
}

// The settings that send every platform request of rowferry to `sim`.
inline std::map<std::string, std::string> PlatformEnv(const PlatformSim& sim) {
    return {{"TRAEFIK.ENABLE", "true"},
            {"TRAEFIK.HOST", "127.0.0.1"},
            {"TRAEFIK.PORT", std::to_string(sim.Port())},
            {"TRAEFIK.APPKEY", kAppKey},
            {"TRAEFIK.APPSECRET", kAppSecret}};
}

// The rowferry binary (`binary`, the built one by default) forwarding for the
// records of `sim`, with its HTTP and diagnostics listeners on free ports;
// `extra` adds to or overrides its environment.
class Forwarder {
  public:
    Forwarder(const PlatformSim& sim, int mqttPort, const std::string& level = "info",
              const std::map<std::string, std::string>& extra = {},
              const std::string& binary = BinaryPath())
        : httpPort_(FreePort()), pprofPort_(FreePort()) {
        std::map<std::string, std::string> env{
            {"LOG.LEVEL", level},
            {"MQTT.ENABLE", "true"},
            {"MQTT.HOST", "127.0.0.1"},
            {"MQTT.PORT", std::to_string(mqttPort)},
            {"MQTT.CLIENTID", "rowferry-fwd-" + std::to_string(httpPort_)},
            {"SERVICE.ENABLE", "true"},
            {"SERVICE.HOST", "127.0.0.1"},
            {"SERVICE.PORT", std::to_string(httpPort_)},
            {"SERVICE.PPROFENABLE", "true"},
            {"SERVICE.PPROFPORT", std::to_string(pprofPort_)},
        };
        env.merge(PlatformEnv(sim));
        for (const auto& [k, v] : extra) env[k] = v;
        process_ = std::make_unique<Process>(std::vector<std::string>{binary}, dir_.path(), env);
        // Ready once the HTTP listener answers.
        Eventually([&] { return static_cast<bool>(Http().Get("/rowferry/swagger/doc.json")); });
    }
    ~Forwarder() {
        if (process_->Wait(0ms)) return;  // ended already: its pid may belong to another
        process_->Signal(SIGTERM);
        process_->Wait(10s);
    }

    // Sends SIGTERM; the exit status, or none when it has not ended in `limit`.
    std::optional<int> Terminate(std::chrono::milliseconds limit) {
        process_->Signal(SIGTERM);
        return process_->Wait(limit);
    }

    // The exit status once the process has ended within `limit`, or none.
    std::optional<int> Wait(std::chrono::milliseconds limit) { return process_->Wait(limit); }

    std::string Log() const { return process_->Stdout(); }
    pid_t Pid() const { return process_->pid(); }
    // The peak resident memory of the process so far, in KiB (VmHWM).
    long PeakKiB() const {
        const std::string status = ReadFile("/proc/" + std::to_string(Pid()) + "/status");
        const auto at = status.find("VmHWM:");
        return at == std::string::npos ? -1 : std::stol(status.substr(at + 6));
    }
    size_t Count(const std::string& needle) const {
        const std::string text = Log();
        size_t n = 0;
        for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
            ++n;
        }
        return n;
    }
    bool WaitLog(const std::string& needle, size_t times = 1,
                 std::chrono::milliseconds limit = 20s) const {
        return Eventually([&] { return Count(needle) >= times; }, limit);
    }

    httplib::Client Http() const {
        httplib::Client c("127.0.0.1", httpPort_);
        c.set_connection_timeout(5s);
        c.set_read_timeout(30s);
        return c;
    }
    httplib::Client Diagnostics() const { return httplib::Client("127.0.0.1", pprofPort_); }
    // The value of a counter on /metrics, as `name{labels}`; 0 when absent.
    uint64_t Metric(const std::string& series) const {
        auto m = Diagnostics().Get("/metrics");
        if (!m) return 0;
        const std::string key = "\n" + series + " ";
        auto at = m->body.find(key);
        return at == std::string::npos ? 0 : std::stoull(m->body.substr(at + key.size()));
    }

  private:
    TempDir dir_;
    int httpPort_, pprofPort_;
    std::unique_ptr<Process> process_;
};

}  // namespace rowferry::testing
