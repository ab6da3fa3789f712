/*
 * Checks the text that a statement log writes for each statement: time, error if there is one,
 * duration, row count, SQL and parameters. The log writes to a stream given by the caller, so the
 * tests read it back from memory.
 */
#include "orm/statement_log.h"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>

namespace rowferry::orm {
namespace {

TEST(StatementLogTest, EntriesStartOnANewLineWithTheLocalDateAndTime) {
    std::ostringstream out;
    StatementLog log(out, false);
    log.Write("INSERT INTO `t` (`a`) VALUES (:p0)", {Json("x")}, std::chrono::microseconds(1500), 1,
              "");
    log.Write("SELECT 1", {}, std::chrono::milliseconds(2), 0, "record not found");
    // 1500 microseconds appear as 1.500ms, and an empty parameter list prints nothing. The pattern
    // must match the whole output, so any stray text fails.
    const std::regex entry(
        "\r\n\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} \\[1\\.500ms\\] \\[rows:1\\] "
        "INSERT INTO `t` \\(`a`\\) VALUES \\(:p0\\) \\[\"x\"\\]\n"
        "\r\n\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} error: record not found "
        "\\[2\\.000ms\\] \\[rows:0\\] SELECT 1\n");
    EXPECT_TRUE(std::regex_match(out.str(), entry)) << out.str();
}

TEST(StatementLogTest, ColoursOnlyWhenAskedFor) {
    std::ostringstream plain, coloured;
    StatementLog(plain, false).Write("SELECT 1", {}, {}, 0, "boom");
    StatementLog(coloured, true).Write("SELECT 1", {}, {}, 0, "boom");
    EXPECT_EQ(plain.str().find('\033'), std::string::npos);
    // The escape sequence 31 switches to red and 0 resets it, so the colour ends with the error
    // text.
    EXPECT_NE(coloured.str().find("\033[31merror: boom\033[0m"), std::string::npos);
}

}  // namespace
}  // namespace rowferry::orm
