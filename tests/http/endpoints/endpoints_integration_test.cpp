/*
 * Runs the pool cache and the column and debug endpoints against live MariaDB and Postgres
 * servers, calling the functions directly rather than over HTTP. The tests start from the settings
 * of the server under test and spoil a value, such as the password, to reach a failure. Standard
 * error is captured around calls whose log matters, so that answer and log can be checked
 * together. Google Test allows one such capture at a time, so each has to be read back before the
 * next begins.
 */
#include <gtest/gtest.h>

#include "base/version.h"
#include "forward/database_target.h"
#include "http/endpoints/endpoints.h"
#include "support/sql_servers.h"

namespace rowferry::forward {
namespace {

using http::endpoints::Answer;
using http::endpoints::ColumnsQuery;
using http::endpoints::Debug;
using http::endpoints::Failure;
using http::endpoints::GetTableColumns;

using rowferry::testing::Exec;
using rowferry::testing::Q;
using rowferry::testing::SqlServer;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

class ControllerTest : public ::testing::TestWithParam<SqlServer> {
  protected:
    const SqlServer& server() const { return GetParam(); }

    // Google Test builds a new fixture for each test, so the cache starts empty and the size
    // checks count just the test's own pools.
    PoolCache pools;
};

// The table name and the interval are not part of what identifies a pool: two records that differ
// in these alone get the same one.
TEST_P(ControllerTest, RecordsOfOneDatabaseShareAPool) {
    records::GatewaySettings a = rowferry::testing::SettingsOf(server());
    a.TableName = "one";
    records::GatewaySettings b = a;
    b.TableName = "two";
    b.Interval = 60;

    // The capture spans both calls, so a second opening would show up in the log.
    CaptureStderr();
    auto pa = pools.FindOrOpen(a);
    auto pb = pools.FindOrOpen(b);
    const std::string log = GetCapturedStderr();
    ASSERT_TRUE(pa && pb);
    EXPECT_EQ(pa->get(), pb->get());
    EXPECT_EQ(pools.size(), 1u);

    const std::string line = "数据库链接池初始化成功:dirverName=" + server().driver +
                             ",dataSourceName=" + MaskedConnectionText(a);
    EXPECT_NE(log.find(line), std::string::npos) << log;
    // Searching on from one past the first match finds a repeat of the line, which would mean that
    // the pool was opened twice.
    EXPECT_EQ(log.find(line, log.find(line) + 1), std::string::npos) << log;
    // Searching for an empty string matches at 0, so this check needs a server account whose
    // password is not empty.
    EXPECT_EQ(log.find(a.Password), std::string::npos) << log;
}

// A failed opening returns an error and leaves no entry in the cache, so a later call cannot be
// handed a broken pool.
TEST_P(ControllerTest, APoolThatCannotOpenIsLoggedAndNotKept) {
    records::GatewaySettings s = rowferry::testing::SettingsOf(server());
    s.Password += "-wrong";
    CaptureStderr();
    auto pool = pools.FindOrOpen(s);
    const std::string log = GetCapturedStderr();
    ASSERT_FALSE(pool);
    EXPECT_NE(log.find("soci数据库链接池初始化失败:dirverName=" + server().driver +
                       ",dataSourceName=" + MaskedConnectionText(s)),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find(s.Password), std::string::npos) << log;
    EXPECT_EQ(pools.size(), 0u);
}

// The fields are filled by position and are all text, the port included, so two swapped arguments
// would still compile.
ColumnsQuery QueryOf(const records::GatewaySettings& s, const std::string& table) {
    return {s.DriverName, s.Host, std::to_string(s.Port), s.Username, s.Password, s.DbName, table};
}

TEST_P(ControllerTest, ColumnsListsATablesColumnsInOrder) {
    // Clears what an earlier run may have left, since CREATE TABLE fails if the table exists.
    Exec(server(), "DROP TABLE IF EXISTS rf_cols");
    Exec(server(), "CREATE TABLE rf_cols (id INT, name VARCHAR(20), value DOUBLE PRECISION)");
    const records::GatewaySettings s = rowferry::testing::SettingsOf(server());

    Answer ok = GetTableColumns(QueryOf(s, "rf_cols"));
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(ok.body, (nlohmann::json{"id", "name", "value"}));

    // The table name is matched by exact case, so RF_COLS does not find rf_cols.
    Answer other_case = GetTableColumns(QueryOf(s, "RF_COLS"));
    EXPECT_EQ(other_case.status, 400);
    EXPECT_EQ(other_case.body, "未找到表");

    ColumnsQuery no_port = QueryOf(s, "rf_cols");
    no_port.port.clear();
    Answer bad_port = GetTableColumns(no_port);
    EXPECT_EQ(bad_port.status, 400);
    // With position 0, rfind can match only at the very start, which makes this a test for the
    // prefix.
    EXPECT_EQ(bad_port.body.get<std::string>().rfind("端口转换失败:", 0), 0u) << bad_port.body;

    ColumnsQuery wrong = QueryOf(s, "rf_cols");
    wrong.password += "-wrong";
    CaptureStderr();
    Answer refused = GetTableColumns(wrong);
    const std::string log = GetCapturedStderr();
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.body.get<std::string>().rfind("连接数据库失败: ", 0), 0u) << refused.body;
    EXPECT_EQ(refused.body.dump().find(wrong.password), std::string::npos) << refused.body;
    EXPECT_NE(log.find("连接数据库失败:"), std::string::npos) << log;
}

// Debug takes the JSON text of a record and returns a variant: a Message when the ping succeeds, a
// Failure otherwise.
TEST_P(ControllerTest, DebugTestsTheConnectionOfARecord) {
    records::GatewayRecord gw;
    gw.Settings = rowferry::testing::SettingsOf(server());
    auto ok = Debug(nlohmann::json(gw).dump());
    ASSERT_TRUE(std::holds_alternative<records::Message>(ok));
    EXPECT_EQ(nlohmann::json(std::get<records::Message>(ok)),
              (nlohmann::json{{"message", "连接数据库成功"}}));

    // Here the pool is logged as set up and the wrong password surfaces at the ping, whereas
    // FindOrOpen reports the same mistake as a failed opening.
    gw.Settings.Password += "-wrong";
    CaptureStderr();
    auto refused = Debug(nlohmann::json(gw).dump());
    const std::string log = GetCapturedStderr();
    ASSERT_TRUE(std::holds_alternative<Failure>(refused));
    const Failure& f = std::get<Failure>(refused);
    EXPECT_EQ(f.status, 400);
    EXPECT_EQ(f.key, "");
    EXPECT_EQ(f.message.rfind("ping数据库失败: ", 0), 0u) << f.message;
    EXPECT_EQ(f.message.find(gw.Settings.Password), std::string::npos) << f.message;
    const auto opened = log.find("数据库链接池初始化成功:dirverName=" + server().driver +
                                 ",dataSourceName=" + MaskedConnectionText(gw.Settings));
    const auto failed = log.find("ping数据库失败:");
    ASSERT_NE(opened, std::string::npos) << log;
    ASSERT_NE(failed, std::string::npos) << log;
    EXPECT_LT(opened, failed);
    EXPECT_EQ(log.find(gw.Settings.Password), std::string::npos) << log;
}

// The function turns the server's name into the test's suffix. Google Test requires these names to
// be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Servers, ControllerTest,
                         ::testing::Values(rowferry::testing::kMariaDB,
                                           rowferry::testing::kPostgres),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace rowferry::forward
