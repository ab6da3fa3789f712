// A running rowferry whose MQTT broker goes away ends with status 1 and the
// fatal line. The broker is a private mosquitto of this test, so that
// stopping it disturbs no other test.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/text.h"
#include "support/eventually.h"
#include "support/process.h"
#include "support/services.h"

namespace rowferry {
namespace {

using namespace std::chrono_literals;
using testing::BinaryPath;
using testing::Eventually;
using testing::Process;
using testing::ReadFile;
using testing::TempDir;

class MqttLost : public ::testing::Test {
  protected:
    void SetUp() override {
        services_ = dir_.path() / "services";
        std::string start = "ROWFERRY_SERVICES_DIR='" + services_.string() +
                            "' '" SERVICES_SH "' start mosquitto >/dev/null";
        ASSERT_EQ(std::system(start.c_str()), 0);
    }

    void TearDown() override {
        process_.reset();
        std::string stop = "'" SERVICES_SH "' stop '" + services_.string() + "'";
        [[maybe_unused]] int rc = std::system(stop.c_str());
    }

    // Starts rowferry with `env` added to the environment.
    void Start(const std::map<std::string, std::string>& env) {
        process_ = std::make_unique<Process>(
            std::vector<std::string>{BinaryPath(), "-config", (dir_.path() / "etc").string()},
            dir_.path(), env);
    }

    // The exit status once the process has ended, or nullopt while it runs.
    std::optional<int> Exited() { return process_->Wait(0ms); }

    std::string Output() const { return process_->Stdout() + process_->Stderr(); }

    TempDir dir_;
    std::filesystem::path services_;
    std::unique_ptr<Process> process_;
};

TEST_F(MqttLost, StoppingTheBrokerEndsRowferryWithStatus1AndTheFatalLine) {
    auto env = testing::ReadServicesEnv((services_ / "services.env").string());
    const std::string clientId = "rowferry-e2e-" + base::text::GetRandomString(8);
    Start({{"MQTT.ENABLE", "true"},
           {"MQTT.HOST", "127.0.0.1"},
           {"MQTT.PORT", env.at("MQTT_PORT")},
           {"MQTT.CLIENTID", clientId}});

    // Connected once the broker's own log (flushed per line) names our client.
    std::optional<int> status;
    ASSERT_TRUE(Eventually(
        [&] {
            status = Exited();
            return status ||
                   ReadFile(services_ / "mosquitto" / "broker.log").find(" as " + clientId) !=
                       std::string::npos;
        },
        30s))
        << Output();
    ASSERT_FALSE(status.has_value()) << "rowferry ended before the broker stopped: " << Output();

    std::string stop = "'" SERVICES_SH "' stop '" + services_.string() + "'";
    ASSERT_EQ(std::system(stop.c_str()), 0);

    ASSERT_TRUE(Eventually([&] { return (status = Exited()).has_value(); }, 30s));
    EXPECT_EQ(status, 1);
    const std::string out = Output();
    EXPECT_NE(out.find("level=fatal"), std::string::npos) << out;
    EXPECT_NE(out.find("MQTT Lost Handler错误: "), std::string::npos) << out;
}

}  // namespace
}  // namespace rowferry
