// The built binary with store clients switched on and off: what it prints and
// how it ends.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "support/eventually.h"
#include "support/ports.h"
#include "support/process.h"
#include "support/services.h"

namespace rowferry::testing {
namespace {

using namespace std::chrono;

// The command line of a run in `dir`, with a configuration there that logs at
// debug level; the store clients are switched by environment variables.
std::vector<std::string> Rowferry(const TempDir& dir) {
    std::filesystem::create_directories(dir.path() / "etc");
    std::ofstream(dir.path() / "etc" / "config.ini") << "[log]\nlevel = debug\n";
    return {BinaryPath(), "-config", "./etc/"};
}

// Runs until the start line, interrupts, and expects an orderly end.
void RunAndInterrupt(Process& p) {
    ASSERT_TRUE(Eventually(
        [&] {
            return p.Stdout().find("启动rowferry") != std::string::npos ||
                   p.Stderr().find("启动rowferry") != std::string::npos;
        },
        seconds(10)))
        << p.Stderr();
    // Signals are blocked from the start: one sent during start-up waits for Run.
    p.Signal(SIGINT);
    ASSERT_EQ(p.Wait(seconds(20)), 0) << p.Stdout() << p.Stderr();
    EXPECT_NE(p.Stdout().find("收到关闭信号{interrupt} \n"), std::string::npos) << p.Stdout();
    // No error lines besides the forwarding passes' (no platform exists here).
    std::istringstream lines(p.Stdout());
    for (std::string line; std::getline(lines, line);) {
        if (line.find("msg=\"查询db网关数据错误,") != std::string::npos ||
            line.find("msg=\"启动错误:") != std::string::npos) {
            continue;
        }
        EXPECT_EQ(line.find("level=error"), std::string::npos) << line;
    }
    EXPECT_EQ(p.Stdout().find("level=fatal"), std::string::npos) << p.Stdout();
}

TEST(StoresE2E, AllDisabledOpensAndClosesNothing) {
    TempDir dir;
    Process p(Rowferry(dir), dir.path());
    RunAndInterrupt(p);
    EXPECT_NE(p.Stdout().find("msg=\"关闭服务, interrupt\""), std::string::npos) << p.Stdout();
}

TEST(StoresE2E, UnknownDialectIsFatal) {
    TempDir dir;
    Process p(Rowferry(dir), dir.path(), {{"DB.ENABLE", "true"}, {"DB.DIALECT", "oracle"}});
    EXPECT_EQ(p.Wait(seconds(20)), 1);
    EXPECT_NE(
        p.Stdout().find("level=fatal msg=\"DB 客户端创建错误: sql: unknown driver \\\"oracle\\\" "
                        "(forgotten import?)\""),
        std::string::npos)
        << p.Stdout() << p.Stderr();
}

TEST(StoresE2E, TDengineEnabledStopsWithStatusTwo) {
    TempDir dir;
    Process p(Rowferry(dir), dir.path(), {{"TAOS.ENABLE", "true"}});
    EXPECT_EQ(p.Wait(seconds(20)), 2);
    EXPECT_NE(p.Stderr().find(
                  "sql: unknown driver \"taosSql\" (no such client in this build) level=fatal\n"),
              std::string::npos)
        << p.Stderr();
}

TEST(StoresE2E, MongoPingFailureIsFatal) {
    // libmongoc gives up server selection after 30 seconds.
    TempDir dir;
    Process p(Rowferry(dir), dir.path(),
              {{"MONGO.ENABLE", "true"},
               {"MONGO.HOST", "127.0.0.1"},
               {"MONGO.PORT", std::to_string(UnusedPort())},
               {"MONGO.PASSWORD", "s3cret:@/"}});
    EXPECT_EQ(p.Wait(seconds(60)), 1);
    EXPECT_NE(p.Stdout().find("level=fatal msg=\"Mongo客户端 Ping 错误: "), std::string::npos)
        << p.Stdout();
    EXPECT_EQ(p.Stdout().find("s3cret"), std::string::npos);
}

TEST(StoresE2E, EnabledStoresOpenAndClose) {
    TempDir dir;
    Process p(Rowferry(dir), dir.path(),
              {{"REDIS.ENABLE", "true"},
               {"REDIS.HOST", "127.0.0.1"},
               {"REDIS.PORT", Service("REDIS_PORT")},
               {"INFLUX.ENABLE", "true"},
               {"INFLUX.HOST", "127.0.0.1"},
               {"INFLUX.MODE", "udp"},
               {"INFLUX.PORT", Service("INFLUX_PORT")},
               {"INFLUX.UDPPORT", Service("INFLUX_UDP_PORT")},
               {"DB.ENABLE", "true"},
               {"DB.DIALECT", "postgres"},
               {"DB.URL", "host=127.0.0.1 port=" + Service("POSTGRES_PORT") + " dbname=" +
                              Service("POSTGRES_DB") + " user=" + Service("POSTGRES_USER") +
                              " password=" + Service("POSTGRES_PASSWORD")}});
    RunAndInterrupt(p);
}

}  // namespace
}  // namespace rowferry::testing
