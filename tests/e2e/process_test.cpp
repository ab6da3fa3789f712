// The built binary: command line, start and shutdown lines, signals, log file.
#include <gtest/gtest.h>

#include <regex>

#include "support/process.h"

using rowferry::testing::BinaryPath;
using rowferry::testing::Process;
using rowferry::testing::ReadFile;
using rowferry::testing::TempDir;

TEST(Process, HelpAndBadOptions) {
    TempDir dir;
    Process help({BinaryPath(), "-h"}, dir.path());
    // Asking for help counts as success and prints to standard output. The bad option below ends
    // with 2 and prints the same usage to standard error.
    EXPECT_EQ(help.Wait(), 0);
    EXPECT_NE(help.Stdout().find("-configSuffix string"), std::string::npos) << help.Stdout();
    EXPECT_NE(help.Stdout().find("配置文件名称,默认:config (default \"config\")"),
              std::string::npos);

    Process bad({BinaryPath(), "--nope=1"}, dir.path());
    EXPECT_EQ(bad.Wait(), 2);
    // The option was given with two dashes but is reported with one: both spellings name the same
    // flag.
    EXPECT_NE(bad.Stderr().find("flag provided but not defined: -nope"), std::string::npos);
    EXPECT_NE(bad.Stderr().find("-configSuffix string"), std::string::npos) << bad.Stderr();

    // The flag needs a value and is the last argument, so it is a usage error like the unknown
    // one.
    Process missing({BinaryPath(), "-config"}, dir.path());
    EXPECT_EQ(missing.Wait(), 2);
}

TEST(Process, StopsInOrderOnInterruptAndTerminate) {
    for (auto [sig, name] : {std::pair{SIGINT, "interrupt"}, std::pair{SIGTERM, "terminated"}}) {
        TempDir dir;
        // The shutdown line checked below is expected at the debug level. At the default level,
        // info and debug lines are left out.
        Process p({BinaryPath()}, dir.path(), {{"LOG.LEVEL", "debug"}});
        // The signal is sent only after the start line. An earlier one could arrive before a
        // handler is installed and kill the process by default, with no orderly exit and no
        // shutdown lines.
        ASSERT_TRUE(p.WaitFor("启动rowferry", true));
        p.Signal(sig);
        EXPECT_EQ(p.Wait(), 0) << name;
        auto out = p.Stdout();
        // The signal leaves two traces on standard output: a plain line, which ends in a space
        // before the newline, and a log entry with a level and a message.
        EXPECT_NE(out.find(std::string("收到关闭信号{") + name + "} \n"), std::string::npos) << out;
        EXPECT_NE(out.find(std::string("msg=\"关闭服务, ") + name + "\""), std::string::npos)
            << out;

        auto err = p.Stderr();
        EXPECT_TRUE(std::regex_search(
            err, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d 读取配置错误, Config File)")))
            << err;
        EXPECT_TRUE(
            std::regex_search(err, std::regex(R"(\d\d:\d\d:\d\d 版本:  1\.0\.2 level=info\n)")));
        EXPECT_TRUE(std::regex_search(
            err, std::regex(R"(level=info msg="启动rowferry" serviceName=rowferry\n)")));
    }
}

TEST(Process, ConfigurationFileIsRead) {
    TempDir dir;
    std::filesystem::create_directories(dir.path() / "conf");
    std::ofstream(dir.path() / "conf" / "app.yaml") << "log:\n  level: debug\n";
    // The three flags together name conf/app.yaml, relative to the working directory. They are
    // also written in three ways: two dashes with a separate value, one dash with an equals sign,
    // and one dash with a separate value.
    Process p({BinaryPath(), "--config", "conf", "-configName=app", "-configSuffix", "yaml"},
              dir.path());
    ASSERT_TRUE(p.WaitFor("启动rowferry", true));
    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(), 0);
    // A file that was not found would leave this message on standard error, as it does in the test
    // without a configuration.
    EXPECT_EQ(p.Stderr().find("读取配置错误"), std::string::npos) << p.Stderr();
    EXPECT_NE(p.Stdout().find("关闭服务, terminated"), std::string::npos)
        << "debug level from file";
}

TEST(Process, LogFileIsAppendedAcrossStarts) {
    TempDir dir;
    // Both runs share one directory and so one log file.
    for (int run = 0; run < 2; ++run) {
        Process p({BinaryPath()}, dir.path(),
                  {{"LOG.FILE", "rowferry.log"}, {"LOG.LEVEL", "debug"}});
        ASSERT_TRUE(p.WaitFor("启动rowferry", true));
        p.Signal(SIGINT);
        EXPECT_EQ(p.Wait(), 0);
        EXPECT_EQ(p.Stdout().find("关闭服务"), std::string::npos) << "lines go to the file";
    }
    // The bare file name given in LOG.FILE ends up below logs in the working directory.
    auto log = ReadFile(dir.path() / "logs" / "rowferry.log");
    size_t count = 0;
    // Each search begins one past the last match, so every shutdown line is counted once. A file
    // truncated at the second start would give 1 instead of 2.
    for (size_t at = log.find("关闭服务, interrupt"); at != std::string::npos;
         at = log.find("关闭服务, interrupt", at + 1)) {
        ++count;
    }
    EXPECT_EQ(count, 2u) << log;
    // Read and written by the owner, read by the group, nothing for others.
    EXPECT_EQ(std::filesystem::status(dir.path() / "logs" / "rowferry.log").permissions() &
                  std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                  std::filesystem::perms::group_read);
}

TEST(Process, UnopenableLogFileEndsTheProcess) {
    TempDir dir;
    // The directories in this path do not exist. The process has to end with an error and not go
    // on without its log.
    Process p({BinaryPath()}, dir.path(), {{"LOG.FILE", "missing/sub/rowferry.log"}});
    EXPECT_EQ(p.Wait(), 1);
    EXPECT_TRUE(std::regex_search(
        p.Stderr(), std::regex(R"(\d\d:\d\d:\d\d log open: .*missing/sub.* level=fatal\n)")))
        << p.Stderr();
}

TEST(Process, DefaultLevelHidesInformation) {
    TempDir dir;
    Process p({BinaryPath()}, dir.path());
    ASSERT_TRUE(p.WaitFor("启动rowferry", true));
    p.Signal(SIGINT);
    EXPECT_EQ(p.Wait(), 0);
    // Only error lines (failed forwarding passes without a platform) and the
    // shutdown line.
    const std::string out = p.Stdout();
    // The line about the signal appears even at the default level, unlike the log entry that goes
    // with it at the debug level.
    EXPECT_NE(out.find("收到关闭信号{interrupt} \n"), std::string::npos) << out;
    EXPECT_EQ(out.find("level=info"), std::string::npos) << out;
    EXPECT_EQ(out.find("level=debug"), std::string::npos) << out;
}
