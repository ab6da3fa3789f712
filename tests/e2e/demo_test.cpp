// The README's run command as a newcomer runs it: scripts/run.sh starts the
// demo from the source tree, rows appear in all three demo tables, and Ctrl-C
// stops everything the demo started. The demo starts its own servers; this
// test skips its package check and reuses this build folder.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/eventually.h"
#include "support/process.h"

namespace rowferry::testing {
namespace {

using namespace std::chrono_literals;

const std::vector<std::string> kTables = {"demo_room_current", "demo_building_minutes",
                                          "demo_room_log"};

// The row count of `table` in the demo's latest view of its tables, -1 before the first.
long LastCount(const std::string& out, const std::string& table) {
    const std::regex line("(^|\n)" + table + ": ([0-9]+) rows");
    long count = -1;
    for (auto it = std::sregex_iterator(out.begin(), out.end(), line); it != std::sregex_iterator();
         ++it) {
        count = std::stol((*it)[2]);
    }
    return count;
}

bool RowsInEveryTable(const std::string& out) {
    for (const auto& table : kTables) {
        if (LastCount(out, table) <= 0) return false;
    }
    return true;
}

// Every process whose working folder or command line lies in `dir`, as "pid: command".
std::vector<std::string> ProcessesIn(const std::string& dir) {
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string pid = entry.path().filename();
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code ec;
        const std::string cwd = std::filesystem::read_symlink(entry.path() / "cwd", ec).string();
        std::string cmd = ReadFile(entry.path() / "cmdline");
        std::replace(cmd.begin(), cmd.end(), '\0', ' ');
        if (cwd.rfind(dir, 0) == 0 || cmd.find(dir) != std::string::npos) {
            found.push_back(pid + ": " + cmd);
        }
    }
    return found;
}

bool GroupHasProcesses(pid_t group) {
    return ::kill(-group, 0) == 0 || errno != ESRCH;
}

// Stops a demo that a failed check left running, as Ctrl-C does, so that its
// servers do not outlive the test.
struct StopOnExit {
    Process& demo;
    ~StopOnExit() {
        if (demo.Wait(0ms)) return;
        ::kill(-demo.pid(), SIGINT);
        demo.Wait(60s);
    }
};

TEST(Demo, ShowsRowsInEveryTableAndStopsEverythingOnCtrlC) {
    TempDir dir;
    // setsid makes the demo the leader of a process group of its own, as a
    // shell makes a job it runs in a terminal.
    Process demo(
        {"/usr/bin/setsid", "/bin/bash", ROWFERRY_SOURCE_DIR "/scripts/run.sh"}, dir.path(),
        {{"ROWFERRY_DEMO_SKIP_INSTALL", "1"}, {"ROWFERRY_DEMO_BUILD_DIR", ROWFERRY_BUILD_DIR}});
    StopOnExit stop{demo};
    const pid_t group = demo.pid();

    const auto limit = std::chrono::steady_clock::now() + 90s;
    while (!RowsInEveryTable(demo.Stdout()) && std::chrono::steady_clock::now() < limit &&
           !demo.Wait(0ms)) {
        std::this_thread::sleep_for(200ms);
    }
    const std::string shown = demo.Stdout();
    std::smatch work;
    ASSERT_TRUE(std::regex_search(shown, work, std::regex("demo: working in (\\S+)")))
        << shown << demo.Stderr();
    const std::string workDir = work[1];
    ASSERT_TRUE(RowsInEveryTable(shown)) << shown << demo.Stderr();
    ASSERT_EQ(::getpgid(group), group);

    // Ctrl-C in a terminal signals every process of the job's group.
    ASSERT_EQ(::kill(-group, SIGINT), 0);
    const auto status = demo.Wait(60s);
    ASSERT_TRUE(status.has_value()) << "the demo did not stop within 60 s\n" << demo.Stdout();
    EXPECT_EQ(*status, 0) << demo.Stdout() << demo.Stderr();
    EXPECT_THAT(demo.Stdout(), ::testing::HasSubstr("demo: stopped; everything the demo started"));
    // A process signalled with the group may still be on its way out.
    EXPECT_TRUE(Eventually([&] { return !GroupHasProcesses(group); }, 10s));
    EXPECT_THAT(ProcessesIn(workDir), ::testing::IsEmpty());
    EXPECT_FALSE(std::filesystem::exists(workDir));
}

}  // namespace
}  // namespace rowferry::testing
