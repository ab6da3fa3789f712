/*
 * Pins the exact text of log lines and the helpers that build it. Single values are quoted first,
 * then whole lines are assembled from time, level, message and fields using the same quoting, so a
 * change to the quoting rules shows up in both tests. Level names and the joining of message parts
 * are checked separately.
 */
#include "service/logger/logger.h"

#include <gtest/gtest.h>

#include "service/result.h"

namespace logger = rowferry::service::logger;

TEST(Logger, QuotesValuesThatAreNotBare) {
    // Blanks, colons, quotes, control bytes and non-ASCII text force quotes, while an empty value
    // stays bare. Valid UTF-8 is kept readable, but the stray byte 0xff is written as \xff.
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
    for (const auto& [in, want] : cases) EXPECT_EQ(logger::QuoteValue(in), want) << in;
}

TEST(Logger, LineHasTimeLevelMessageThenSortedFields) {
    EXPECT_EQ(logger::FormatLine("2026-01-02T03:04:05+08:00", logger::Level::Info, "启动rowferry",
                                 {{"serviceName", "rowferry"}, {"addr", "a b"}}),
              "time=\"2026-01-02T03:04:05+08:00\" level=info msg=\"启动rowferry\" "
              "addr=\"a b\" serviceName=rowferry");
    EXPECT_EQ(logger::FormatLine("t", logger::Level::Warning, "", {}), "time=t level=warning msg=");
}

TEST(Logger, LevelNames) {
    // Case is ignored, and an unknown or empty name falls back to Error.
    const std::pair<std::string, logger::Level> cases[] = {
        {"panic", logger::Level::Panic},     {"FATAL", logger::Level::Fatal},
        {"Error", logger::Level::Error},     {"warn", logger::Level::Warning},
        {"warning", logger::Level::Warning}, {"info", logger::Level::Info},
        {"debug", logger::Level::Debug},     {"trace", logger::Level::Trace},
        {"verbose", logger::Level::Error},   {"", logger::Level::Error},
    };
    for (const auto& [name, want] : cases) EXPECT_EQ(logger::ParseLevel(name), want) << name;
}

TEST(Logger, JoinsValuesWithBlanks) {
    // Join adds the blank after the comma itself, and an Error contributes its message.
    EXPECT_EQ(logger::Join("关闭taos错误,", rowferry::service::Error{"boom"}),
              "关闭taos错误, boom");
    EXPECT_EQ(logger::Join("a", 1, 2.5), "a 1 2.5");
}
