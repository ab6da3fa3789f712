/*
 * Pins the text format of log lines: how single values are quoted, how a whole line is put
 * together from time, level, message and fields, how level names are read, and how mixed values
 * are joined into one message. The functions are called directly and their results compared as
 * strings, so no logger has to be set up. The line format builds on the quoting, as its message
 * and field values go through the same rules.
 */
#include "base/logger/logger.h"

#include <gtest/gtest.h>

#include "base/result.h"

using namespace rowferry;

TEST(Logger, QuotesValuesThatAreNotBare) {
    // Blanks, colons, quotes, control bytes and non-ASCII text force quotes, but an empty value
    // stays bare. Valid UTF-8 is kept readable, while the lone byte 0xff is written as \xff.
    const std::pair<std::string, std::string> cases[] = {
        {"plain", "plain"},
        {"a-b.c/d@e^f_g+h", "a-b.c/d@e^f_g+h"},
        {"", ""},
        {"two words", "\"two words\""},
        {"启动rowferry", "\"启动rowferry\""},
        {"127.0.0.1:9000", "\"127.0.0.1:9000\""},
        {"say \"hi\"", "\"say \\\"hi\\\"\""},
        {"line\nend\\", "\"line\\nend\\\\\""},
        {std::string("\x01\xff", 2), "\"\\x01\\xff\""},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(base::logger::QuoteValue(in), want) << in;
}

TEST(Logger, LineHasTimeLevelMessageThenSortedFields) {
    // The fields are passed with serviceName first and come out with addr first.
    EXPECT_EQ(
        base::logger::FormatLine("2026-01-02T03:04:05+08:00", base::logger::Level::Info,
                                 "启动rowferry", {{"serviceName", "rowferry"}, {"addr", "a b"}}),
        "time=\"2026-01-02T03:04:05+08:00\" level=info msg=\"启动rowferry\" "
        "addr=\"a b\" serviceName=rowferry");
    EXPECT_EQ(base::logger::FormatLine("t", base::logger::Level::Warning, "", {}),
              "time=t level=warning msg=");
}

TEST(Logger, LevelNames) {
    // Case does not matter, and an unknown or empty name reads as Error.
    const std::pair<std::string, base::logger::Level> cases[] = {
        {"panic", base::logger::Level::Panic},     {"FATAL", base::logger::Level::Fatal},
        {"Error", base::logger::Level::Error},     {"warn", base::logger::Level::Warning},
        {"warning", base::logger::Level::Warning}, {"info", base::logger::Level::Info},
        {"debug", base::logger::Level::Debug},     {"trace", base::logger::Level::Trace},
        {"verbose", base::logger::Level::Error},   {"", base::logger::Level::Error},
    };
    for (const auto& [name, want] : cases) EXPECT_EQ(base::logger::ParseLevel(name), want) << name;
}

TEST(Logger, JoinsValuesWithBlanks) {
    // An Error is joined by its text, next to plain strings and numbers.
    EXPECT_EQ(base::logger::Join("关闭taos错误,", rowferry::base::Error{"boom"}),
              "关闭taos错误, boom");
    EXPECT_EQ(base::logger::Join("a", 1, 2.5), "a 1 2.5");
}
