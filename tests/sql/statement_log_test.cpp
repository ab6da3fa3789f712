/*
 * Checks the line that StatementLog writes for one database statement: local date and time, an
 * optional error, the duration, the row count, the SQL and its parameters as a JSON array. Most
 * tests write to a string stream and search its text. The threaded test goes through a file
 * descriptor and reads the file back, and the last one captures standard output, where a log built
 * without arguments writes. Since the clock can't be set, stamps are matched by pattern or held
 * between two readings of the time.
 */
#include "sql/statement_log.h"

#include <fcntl.h>
#include <fmt/chrono.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <ctime>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "support/config.h"
#include "support/eventually.h"
#include "support/process.h"

namespace rowferry::sql {
namespace {

TEST(StatementLogTest, EntriesAreLinesThatStartWithTheLocalDateAndTime) {
    std::ostringstream out;
    StatementLog log(out, false);
    log.Write("INSERT INTO `t` (`a`) VALUES (:p0)", {Json("x")}, std::chrono::microseconds(1500), 1,
              "");
    // With no parameters the entry ends right after the SQL, without an empty "[]"; the error text
    // goes between the stamp and the duration.
    log.Write("SELECT 1", {}, std::chrono::milliseconds(2), 0, "record not found");
    const std::regex entry(
        "\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} \\[1\\.500ms\\] \\[rows:1\\] "
        "INSERT INTO `t` \\(`a`\\) VALUES \\(:p0\\) \\[\"x\"\\]\n"
        "\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} error: record not found "
        "\\[2\\.000ms\\] \\[rows:0\\] SELECT 1\n");
    // regex_match has to cover the whole output, so this also proves that there are exactly two
    // entries and nothing after the last line break.
    EXPECT_TRUE(std::regex_match(out.str(), entry)) << out.str();
}

// A statement or an error text with line breaks and terminal sequences (a
// device's string inside the SQL, a database's multi-line message) stays one
// entry on one line, its control characters escaped as the logger escapes them.
TEST(StatementLogTest, ControlCharactersAreEscapedOnOneLine) {
    struct Case {
        std::string sql, error, wantSql, wantError;
    };
    const Case cases[] = {
        {"INSERT INTO t (a) VALUES ('x\n\x1b[2Jforged')", "",
         "INSERT INTO t (a) VALUES ('x\\n\\x1b[2Jforged')", ""},
        {"INSERT INTO t (nope) VALUES ($1)",
         "ERROR:  column \"nope\" does not exist\nLINE 1: INSERT INTO t (nope) VALUES ($1)\n"
         "                      ^\r\n",
         "INSERT INTO t (nope) VALUES ($1)",
         "ERROR:  column \"nope\" does not exist\\nLINE 1: INSERT INTO t (nope) VALUES ($1)\\n"
         "                      ^\\r\\n"},
        {"SELECT '\xc2\x85\xff\t'", "", "SELECT '\\u0085\\xff\\t'", ""},
    };
    for (const auto& c : cases) {
        std::ostringstream out;
        // The parameter has a line break of its own. JSON already turns it into \n, and the text
        // expected below has one backslash there, so the parameters must not be escaped a second
        // time.
        StatementLog(out, false).Write(c.sql, {Json("p\n")}, {}, 0, c.error);
        const std::string text = out.str();
        // Without this check an empty output would pass the next one: find gives npos, and size()
        // - 1 wraps round to the same value.
        ASSERT_FALSE(text.empty());
        EXPECT_EQ(text.find('\n'), text.size() - 1) << text;
        EXPECT_EQ(text.find('\r'), std::string::npos) << text;
        EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
        EXPECT_NE(text.find("] " + c.wantSql + " [\"p\\n\"]\n"), std::string::npos) << text;
        if (!c.error.empty()) {
            EXPECT_NE(text.find(" error: " + c.wantError + " ["), std::string::npos) << text;
        }
    }
}

TEST(StatementLogTest, ColoursOnlyWhenAskedFor) {
    std::ostringstream plain, coloured;
    StatementLog(plain, false).Write("SELECT 1", {}, {}, 0, "boom");
    StatementLog(coloured, true).Write("SELECT 1", {}, {}, 0, "boom");
    EXPECT_EQ(plain.str().find('\033'), std::string::npos);
    EXPECT_NE(coloured.str().find("\033[31merror: boom\033[0m"), std::string::npos);
}

TEST(StatementLogTest, DurationsAreMillisecondsWithThreeDecimals) {
    // Rounding is to the nearest microsecond, with the half going up: 499 ns gives 0.000 and 500
    // ns gives 0.001. 999999 ns carries over to 1.000, and 31 s stays in milliseconds.
    const std::pair<std::chrono::nanoseconds, std::string> cases[] = {
        {std::chrono::nanoseconds(0), "[0.000ms]"},
        {std::chrono::nanoseconds(499), "[0.000ms]"},
        {std::chrono::nanoseconds(500), "[0.001ms]"},
        {std::chrono::nanoseconds(1234567), "[1.235ms]"},
        {std::chrono::nanoseconds(999999), "[1.000ms]"},
        {std::chrono::seconds(31), "[31000.000ms]"},
    };
    for (const auto& [duration, text] : cases) {
        std::ostringstream out;
        StatementLog(out, false).Write("SELECT 1", {}, duration, 0, "");
        EXPECT_NE(out.str().find(" " + text + " [rows:0] SELECT 1\n"), std::string::npos)
            << out.str();
    }
}

// Entries go to the descriptor in one piece each, whatever their size (some are
// far larger than the entry buffer, which is given back after them), while
// several threads write at once.
TEST(StatementLogTest, ConcurrentWritersKeepEntriesWhole) {
    testing::TempDir dir;
    const auto path = dir.path() / "log";
    // O_APPEND puts each write at the end of the file, so an entry split over several writes could
    // get another thread's text in between.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    StatementLog log(fd, false);
    constexpr int kThreads = 4, kEntries = 300;
    // The letter tells the thread and the length follows from the entry's number: entries 0, 50,
    // 100 and so on have 100000 characters. The check below calls this again to rebuild what must
    // have been written.
    auto text = [](int t, int i) { return std::string(i % 50 == 0 ? 100000 : 10, 'a' + t); };
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
        writers.emplace_back([&, t] {
            for (int i = 0; i < kEntries; ++i) {
                // The row count is the entry's number, which lets the reader check the order.
                log.Write(fmt::format("SELECT {}", t), {Json(text(t, i)), Json(i)},
                          std::chrono::microseconds(i), i, i % 3 == 0 ? "boom" : "");
            }
        });
    }
    // The threads use the log and its descriptor by reference, so all must end before the
    // descriptor is closed and the file is read.
    for (auto& w : writers) w.join();
    ::close(fd);

    const std::string all = testing::ReadFile(path);
    // The parameters (whose text may be long) are compared apart.
    const std::regex head(
        "\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} (error: boom )?\\[\\d+\\.\\d{3}ms\\] "
        "\\[rows:(\\d+)\\] SELECT (\\d)");
    // The number expected next from each thread. Threads may interleave freely, but the entries of
    // one thread must appear in the order it wrote them.
    std::vector<int> next(kThreads, 0);
    size_t at = 0;
    while (at < all.size()) {
        const size_t end = all.find('\n', at);
        ASSERT_NE(end, std::string::npos);
        const std::string body = all.substr(at, end - at);
        // Only the parameter array has a quote right after its bracket; "[0.007ms]" and "[rows:7]"
        // before it have none.
        const size_t params = body.find(" [\"");
        ASSERT_NE(params, std::string::npos) << body.substr(0, 200);
        std::smatch m;
        const std::string before = body.substr(0, params);
        ASSERT_TRUE(std::regex_match(before, m, head)) << before;
        const int t = std::stoi(m[3]), i = next[t]++;
        EXPECT_EQ(std::stoi(m[2]), i);
        EXPECT_EQ(m[1].matched, i % 3 == 0);
        EXPECT_EQ(body.substr(params), " [\"" + text(t, i) + "\"," + std::to_string(i) + "]");
        at = end + 1;
    }
    // Together with the order checked above, a full count for each thread means that no entry was
    // lost or written twice.
    EXPECT_EQ(next, std::vector<int>(kThreads, kEntries));
}

// Uses the layout of the log's stamp. Its fields have a fixed width and run from year to second,
// so comparing two such strings as text compares their times.
std::string LocalNow() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    return fmt::format("{:%Y/%m/%d %H:%M:%S}", tm);
}

// The stamp is made once per second and follows the clock into the next one.
TEST(StatementLogTest, TheStampIsTheLocalTimeOfTheEntry) {
    std::ostringstream out;
    StatementLog log(out, false);
    std::vector<std::pair<std::string, std::string>> bounds;
    auto write = [&] {
        const std::string before = LocalNow();
        log.Write("SELECT 1", {}, {}, 0, "");
        bounds.emplace_back(before, LocalNow());
    };
    write();
    write();
    const std::string first = bounds.front().second;
    // The first two writes will mostly share a second. Waiting until the clock has left it makes
    // the third entry need a new stamp.
    ASSERT_TRUE(testing::Eventually([&] { return LocalNow() != first; }, std::chrono::seconds(3)));
    write();

    std::istringstream lines(out.str());
    std::string line;
    for (const auto& [before, after] : bounds) {
        ASSERT_TRUE(std::getline(lines, line));
        const std::string stamp = line.substr(0, 19);
        EXPECT_LE(before, stamp);
        EXPECT_LE(stamp, after);
    }
}

// The default log writes to standard output unless `database.statementLog` is
// false.
TEST(StatementLogTest, TheSettingTurnsTheLogOff) {
    const std::string sql = "INSERT INTO t (a) VALUES (:p0)";
    for (const std::string on : {"false", "true"}) {
        testing::SetConfig("database.statementLog", on);
        ::testing::internal::CaptureStdout();
        // Built anew in each round, after the setting is changed and the capture has begun, so
        // that both apply to it from the start.
        StatementLog log;
        log.Write(sql, {Json(1)}, {}, 1, "");
        const std::string written = ::testing::internal::GetCapturedStdout();
        if (on == "true") {
            EXPECT_NE(written.find("[rows:1] " + sql + " [1]\n"), std::string::npos) << written;
        } else {
            EXPECT_EQ(written, "");
        }
    }
}

}  // namespace
}  // namespace rowferry::sql
