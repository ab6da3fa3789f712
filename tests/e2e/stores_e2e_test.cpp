// The built binary with store clients switched on and off: what it prints and
// how it ends.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "support/ports.h"
#include "support/services.h"

namespace rowferry::testing {
namespace {

using namespace std::chrono;
namespace fs = std::filesystem;

std::string ReadAll(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// One run of the binary in its own temporary folder, configured by environment
// variables.
class Process {
  public:
    explicit Process(const std::vector<std::string>& env) {
        dir_ = fs::temp_directory_path() /
               ("rowferry-e2e-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
        fs::create_directories(dir_ / "etc");
        std::ofstream(dir_ / "etc" / "config.ini") << "[log]\nlevel = debug\n";
        pid_ = ::fork();
        if (pid_ == 0) {
            ::chdir(dir_.c_str());
            const int out = ::open("stdout", O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int err = ::open("stderr", O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(out, 1);
            ::dup2(err, 2);
            for (const auto& kv : env) ::putenv(const_cast<char*>(kv.c_str()));
            ::execl(ROWFERRY_BINARY, "rowferry", "-config", "./etc/", nullptr);
            ::_exit(127);
        }
    }
    ~Process() {
        if (pid_ > 0 && !exited_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        fs::remove_all(dir_);
    }

    std::string Out() const { return ReadAll(dir_ / "stdout"); }
    std::string Err() const { return ReadAll(dir_ / "stderr"); }

    // Waits until `text` shows on standard output or error.
    bool WaitFor(const std::string& text, seconds limit) const {
        const auto deadline = steady_clock::now() + limit;
        while (steady_clock::now() < deadline) {
            if (Out().find(text) != std::string::npos || Err().find(text) != std::string::npos) {
                return true;
            }
            std::this_thread::sleep_for(milliseconds(20));
        }
        return false;
    }

    // The exit status, or -1 when the process did not end in time.
    int Wait(seconds limit) {
        const auto deadline = steady_clock::now() + limit;
        while (steady_clock::now() < deadline) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                exited_ = true;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(milliseconds(20));
        }
        return -1;
    }

    void Interrupt() const { ::kill(pid_, SIGINT); }

  private:
    static inline int counter_ = 0;
    fs::path dir_;
    pid_t pid_ = -1;
    bool exited_ = false;
};

// Runs until the start line, interrupts, and expects an orderly end.
void RunAndInterrupt(Process& p) {
    ASSERT_TRUE(p.WaitFor("启动rowferry", seconds(10))) << p.Err();
    // Signals are blocked from the start: one sent during start-up waits for Run.
    p.Interrupt();
    ASSERT_EQ(p.Wait(seconds(20)), 0) << p.Out() << p.Err();
    EXPECT_NE(p.Out().find("收到关闭信号{interrupt} \n"), std::string::npos) << p.Out();
    // No error lines besides the forwarding passes' (no platform exists here).
    std::istringstream lines(p.Out());
    for (std::string line; std::getline(lines, line);) {
        if (line.find("msg=\"查询db网关数据错误,") != std::string::npos ||
            line.find("msg=\"启动错误:") != std::string::npos) {
            continue;
        }
        EXPECT_EQ(line.find("level=error"), std::string::npos) << line;
    }
    EXPECT_EQ(p.Out().find("level=fatal"), std::string::npos) << p.Out();
}

TEST(StoresE2E, AllDisabledOpensAndClosesNothing) {
    Process p({});
    RunAndInterrupt(p);
    EXPECT_NE(p.Out().find("msg=\"关闭服务, interrupt\""), std::string::npos) << p.Out();
}

TEST(StoresE2E, UnknownDialectIsFatal) {
    Process p({"DB.ENABLE=true", "DB.DIALECT=oracle"});
    EXPECT_EQ(p.Wait(seconds(20)), 1);
    EXPECT_NE(
        p.Out().find("level=fatal msg=\"DB 客户端创建错误: sql: unknown driver \\\"oracle\\\" "
                     "(forgotten import?)\""),
        std::string::npos)
        << p.Out() << p.Err();
}

TEST(StoresE2E, TDengineEnabledStopsWithStatusTwo) {
    Process p({"TAOS.ENABLE=true"});
    EXPECT_EQ(p.Wait(seconds(20)), 2);
    EXPECT_NE(p.Err().find("sql: unknown driver \"taosSql\" (no such client in this build)\n"),
              std::string::npos)
        << p.Err();
}

TEST(StoresE2E, MongoPingFailureIsFatal) {
    // libmongoc gives up server selection after 30 seconds.
    Process p({"MONGO.ENABLE=true", "MONGO.HOST=127.0.0.1",
               "MONGO.PORT=" + std::to_string(UnusedPort()), "MONGO.PASSWORD=s3cret:@/"});
    EXPECT_EQ(p.Wait(seconds(60)), 1);
    EXPECT_NE(p.Out().find("level=fatal msg=\"Mongo客户端 Ping 错误: "), std::string::npos)
        << p.Out();
    EXPECT_EQ(p.Out().find("s3cret"), std::string::npos);
}

TEST(StoresE2E, EnabledStoresOpenAndClose) {
    Process p({"REDIS.ENABLE=true", "REDIS.HOST=127.0.0.1", "REDIS.PORT=" + Service("REDIS_PORT"),
               "INFLUX.ENABLE=true", "INFLUX.HOST=127.0.0.1", "INFLUX.MODE=udp",
               "INFLUX.PORT=" + Service("INFLUX_PORT"),
               "INFLUX.UDPPORT=" + Service("INFLUX_UDP_PORT"), "DB.ENABLE=true",
               "DB.DIALECT=postgres",
               "DB.URL=host=127.0.0.1 port=" + Service("POSTGRES_PORT") +
                   " dbname=" + Service("POSTGRES_DB") + " user=" + Service("POSTGRES_USER") +
                   " password=" + Service("POSTGRES_PASSWORD")});
    RunAndInterrupt(p);
}

}  // namespace
}  // namespace rowferry::testing
