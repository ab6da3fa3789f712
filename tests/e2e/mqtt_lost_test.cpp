// A running rowferry whose MQTT broker goes away ends with status 1 and the
// fatal line. The broker is a private mosquitto of this test, so that
// stopping it disturbs no other test.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "service/tools/tools.h"
#include "support/services.h"

extern char** environ;

namespace rowferry {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string ReadFile(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// True when /proc/net/tcp lists an established connection to the local `port`.
bool EstablishedTo(int port) {
    std::ifstream in("/proc/net/tcp");
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        auto colon = remote.find(':');
        if (state == "01" && colon != std::string::npos &&
            std::stoi(remote.substr(colon + 1), nullptr, 16) == port) {
            return true;
        }
    }
    return false;
}

// Polls `cond` until it holds or `limit` passes.
template <typename F>
bool Eventually(F cond, std::chrono::seconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(20ms);  // polling interval, not synchronisation
    }
    return true;
}

class MqttLost : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("rowferry-mqtt-lost-" + service::tools::GetRandomString(8));
        fs::create_directories(dir_);
        services_ = dir_ / "services";
        std::string start = "ROWFERRY_SERVICES_DIR='" + services_.string() +
                            "' '" SERVICES_SH "' start mosquitto >/dev/null";
        ASSERT_EQ(std::system(start.c_str()), 0);
    }

    void TearDown() override {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        std::string stop = "'" SERVICES_SH "' stop '" + services_.string() + "'";
        [[maybe_unused]] int rc = std::system(stop.c_str());
        fs::remove_all(dir_);
    }

    // Starts rowferry with `vars` added to the environment, output to a file.
    void Start(const std::vector<std::string>& vars) {
        std::vector<std::string> env;
        for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
        env.insert(env.end(), vars.begin(), vars.end());
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);

        std::string bin = ROWFERRY_BIN, configFlag = "-config", configDir = (dir_ / "etc").string();
        std::vector<char*> argv{bin.data(), configFlag.data(), configDir.data(), nullptr};

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, (dir_ / "out").c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        posix_spawn_file_actions_addchdir_np(&actions, dir_.c_str());
        ASSERT_EQ(posix_spawn(&pid_, bin.c_str(), &actions, nullptr, argv.data(), envp.data()), 0);
        posix_spawn_file_actions_destroy(&actions);
    }

    // The exit status once the process has ended, or -1 while it runs.
    int Exited() {
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) != pid_) return -1;
        pid_ = 0;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    fs::path dir_, services_;
    pid_t pid_ = 0;
};

TEST_F(MqttLost, StoppingTheBrokerEndsRowferryWithStatus1AndTheFatalLine) {
    auto env = testing::ReadServicesEnv((services_ / "services.env").string());
    const std::string clientId = "rowferry-e2e-" + service::tools::GetRandomString(8);
    Start({"MQTT.ENABLE=true", "MQTT.HOST=127.0.0.1", "MQTT.PORT=" + env.at("MQTT_PORT"),
           "MQTT.CLIENTID=" + clientId});

    // Connected once a TCP connection to the private broker is established
    // (only rowferry connects to it); the MQTT handshake on loopback takes far
    // less than the stop script needs to start.
    const int port = std::stoi(env.at("MQTT_PORT"));
    int status = -1;
    ASSERT_TRUE(Eventually(
        [&] {
            status = Exited();
            return status >= 0 || EstablishedTo(port);
        },
        30s))
        << ReadFile(dir_ / "out");
    ASSERT_EQ(status, -1) << "rowferry ended before the broker stopped: " << ReadFile(dir_ / "out");

    std::string stop = "'" SERVICES_SH "' stop '" + services_.string() + "'";
    ASSERT_EQ(std::system(stop.c_str()), 0);

    ASSERT_TRUE(Eventually([&] { return (status = Exited()) >= 0; }, 30s));
    EXPECT_EQ(status, 1);
    const std::string out = ReadFile(dir_ / "out");
    EXPECT_NE(out.find("level=fatal"), std::string::npos) << out;
    EXPECT_NE(out.find("MQTT Lost Handler错误: "), std::string::npos) << out;
}

}  // namespace
}  // namespace rowferry
