// Tests on servers of their own: they change the test login's password and
// stop and start the servers.
#include <gtest/gtest.h>

#include "global/global.h"
#include "http/controller/data_source.h"
#include "http/controller/endpoints.h"
#include "orm/pool.h"
#include "private_servers.h"
#include "sql_servers.h"

namespace rowferry::http::controller {
namespace {

using rowferry::testing::PrivateServers;
using rowferry::testing::SqlServer;

// Holds @ ; / : a blank, both quotes and a backslash.
const std::string kHostilePassword = "p@;/: '\"\\x";

class PrivateServerTest : public ::testing::TestWithParam<SqlServer> {
  protected:
    // Starting servers is slow, so one set serves every test of the suite, on both dialects. Tests
    // must therefore undo what they change on it.
    static void SetUpTestSuite() { servers_ = new PrivateServers("mariadb postgres"); }
    static void TearDownTestSuite() {
        delete servers_;
        servers_ = nullptr;
    }
    // The pool map is global to the process. It is emptied before each test because the tests
    // check its exact size, and afterwards so that no pool to these servers stays behind.
    void SetUp() override { global::GDBs.clear(); }
    void TearDown() override { global::GDBs.clear(); }

    const SqlServer& server() const { return GetParam(); }

    model::Settings Settings() const { return servers_->SettingsOf(server()); }

    // Opens a session outside the pools, so setup and checks do not disturb the pool under test.
    // Used as a temporary it lives to the end of the statement, long enough for the streamed SQL
    // to run. It throws because a helper that returns a value cannot use ASSERT.
    static std::unique_ptr<soci::session> Connect(const model::Settings& s) {
        auto session = orm::OpenSession(*ClientParams(s));
        if (!session) throw std::runtime_error(session.error().text());
        return std::move(*session);
    }

    static PrivateServers* servers_;
};

PrivateServers* PrivateServerTest::servers_ = nullptr;

TEST_P(PrivateServerTest, APasswordWithSeparatorsAndQuotesConnectsAndGetsItsOwnPool) {
    const model::Settings before = Settings();
    // Opened while the old password is still valid, to have a pool to compare with after the
    // change.
    auto first = FindOrOpenPool(before);
    ASSERT_TRUE(first) << first.error().text();

    // The login's own password becomes the hostile one.
    model::Settings after = before;
    // In the SQL below the single quote is doubled for both servers. MariaDB also treats the
    // backslash as an escape, so it is doubled there and left single for PostgreSQL.
    after.Password = kHostilePassword;
    *Connect(before) << (server().dialect == orm::Dialect::MySQL
                             ? "SET PASSWORD = PASSWORD('p@;/: ''\"\\\\x')"
                             : "ALTER ROLE " + before.Username + " PASSWORD 'p@;/: ''\"\\x'");
    auto answer = Debug(nlohmann::json{{"settings", after}}.dump());
    auto second = FindOrOpenPool(after);
    model::Settings same = after;
    // Only the table name differs, and that must not lead to a separate pool.
    same.TableName = "other";
    auto third = FindOrOpenPool(same);
    // Put the password back for the other tests before checking.
    *Connect(after) << (server().dialect == orm::Dialect::MySQL
                            ? "SET PASSWORD = PASSWORD('" + before.Password + "')"
                            : "ALTER ROLE " + before.Username + " PASSWORD '" + before.Password +
                                  "'");

    ASSERT_TRUE(std::holds_alternative<model::Message>(answer));
    EXPECT_EQ(std::get<model::Message>(answer).Message, "连接数据库成功");
    ASSERT_TRUE(second) << second.error().text();
    ASSERT_TRUE(third);
    // The two settings differ in nothing but the password, so it has to be part of what identifies
    // a pool.
    EXPECT_NE(first->get(), second->get());
    EXPECT_EQ(second->get(), third->get());
    // One pool for each password. Neither the Debug call nor the changed table name may add a
    // third.
    EXPECT_EQ(global::GDBs.size(), 2u);
}

TEST_P(PrivateServerTest, WritingResumesAfterADatabaseRestartWithoutANewPool) {
    const model::Settings s = Settings();
    *Connect(s) << "DROP TABLE IF EXISTS rf_restart";
    *Connect(s) << "CREATE TABLE rf_restart (id INT PRIMARY KEY, v VARCHAR(20))";
    auto pool = FindOrOpenPool(s);
    ASSERT_TRUE(pool) << pool.error().text();
    // Writing through the pool before the restart proves that it worked, and leaves a row that
    // must survive.
    ASSERT_FALSE((*pool)->Insert("rf_restart", {{"id", 1}, {"v", "before"}}));

    servers_->Restart(server().dialect == orm::Dialect::MySQL ? "mariadb" : "postgres");
    // The server may refuse logins for a while after it starts. The check opens separate sessions,
    // so the pool meets the restarted server only in the insert below.
    rowferry::testing::WaitFor(
        [&] { return static_cast<bool>(orm::OpenSession(*ClientParams(s))); },
        "logins after the restart");

    auto again = FindOrOpenPool(s);
    ASSERT_TRUE(again);
    // The same address means that the lookup returned the existing pool instead of opening a new
    // one.
    EXPECT_EQ(again->get(), pool->get());
    // Uses the pointer obtained before the restart, as a job that was already running would.
    EXPECT_FALSE((*pool)->Insert("rf_restart", {{"id", 2}, {"v", "after"}}));
    EXPECT_EQ(global::GDBs.size(), 1u);
    long long n = 0;
    *Connect(s) << "SELECT COUNT(*) FROM rf_restart", soci::into(n);
    // The row from before the restart and the one written after it.
    EXPECT_EQ(n, 2);
}

INSTANTIATE_TEST_SUITE_P(Servers, PrivateServerTest,
                         ::testing::Values(rowferry::testing::kMariaDB,
                                           rowferry::testing::kPostgres),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace rowferry::http::controller
