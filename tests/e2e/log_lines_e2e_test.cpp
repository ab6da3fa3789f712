// One line per event: a statement that PostgreSQL refuses with a multi-line
// error, carrying a device's text with a line break and a terminal escape,
// gives one statement log line and one error line, escaped.
#include <gtest/gtest.h>

#include <sstream>

#include "e2e/forward_support.h"

namespace rowferry::testing {
namespace {

TEST(LogLines, AMultiLineDatabaseErrorAndAForgedDeviceTextStayOneLineEach) {
    Exec(kPostgres, "DROP TABLE IF EXISTS log_lines");
    Exec(kPostgres, "CREATE TABLE log_lines (id SERIAL PRIMARY KEY, txt TEXT)");
    // "nope" is no column of the table: PostgreSQL answers with the
    // statement's line and a caret under the column, on lines of their own.
    PlatformSim sim(Fixture(Json::array({Record(
        "r-lines", SettingsOf(kPostgres), "log_lines",
        {{"messageType", "realData"},
         {"tags", {Mapping("txt", "t1", "u-lines"), Mapping("nope", "t2", "u-lines")}}})})));
    const int mqtt = ServicePort("MQTT_PORT");
    Forwarder rowferry(sim, mqtt, "info", {{"DATABASE.STATEMENTLOG", "true"}});
    const std::string device = "x\n\x1b[31mforged";
    ASSERT_TRUE(PublishUntil(mqtt, "u-lines", {{"t1", device}, {"t2", 1}}, [&] {
        return rowferry.Count("forged") > 0 && rowferry.Count("level=error") > 0;
    })) << rowferry.Log();

    const std::string log = rowferry.Log();
    EXPECT_EQ(log.find('\x1b'), std::string::npos) << "no raw terminal escape";
    EXPECT_EQ(log.find('\r'), std::string::npos);
    std::istringstream lines(log);
    size_t entries = 0;
    for (std::string line; std::getline(lines, line);) {
        EXPECT_FALSE(line.empty()) << "no empty line in:\n" << log;
        EXPECT_NE(line.rfind("LINE 1", 0), 0u) << line;
        EXPECT_NE(line.find_first_not_of(' '), line.find('^')) << line;
        if (line.rfind("time=", 0) == 0 || line.find("forged") == std::string::npos) continue;
        // The statement log's entry: the error folded, the device's text as JSON.
        ++entries;
        EXPECT_NE(line.find("error: "), std::string::npos) << line;
        EXPECT_NE(line.find("\\nLINE 1: "), std::string::npos) << line;
        EXPECT_NE(line.find("\"x\\n\\u001b[31mforged\""), std::string::npos) << line;
    }
    EXPECT_GE(entries, 1u) << log;
    // The forwarding job's error line is one logfmt line with the error quoted.
    EXPECT_NE(log.find("level=error msg=\"gateway gw r-lines (r-lines): "), std::string::npos)
        << log;
}

}  // namespace
}  // namespace rowferry::testing
