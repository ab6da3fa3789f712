// The relational pool without a server: dialects, lazy opening, the fatal line.
#include "service/db/sql/sql.h"

#include <gtest/gtest.h>

#include "support/config.h"

namespace rowferry::service::db::sql {
namespace {

TEST(SqlBackend, KnowsTheFiveDialects) {
    for (const char* d : {"mysql", "postgres", "pgx", "sqlserver", "mssql"}) {
        EXPECT_NE(Backend(d), nullptr) << d;
    }
    // Aliases must yield the very same backend pointer, not merely an equivalent one.
    EXPECT_EQ(Backend("postgres"), Backend("pgx"));
    EXPECT_EQ(Backend("sqlserver"), Backend("mssql"));
    // Names are matched with their case, so "MySQL" is refused although "mysql" is known.
    for (const char* d : {"", "MySQL", "sqlite3", "oracle"}) EXPECT_EQ(Backend(d), nullptr) << d;
}

TEST(SqlPool, OpenChecksTheDialectOnly) {
    // Nothing listens there: opening makes no connection.
    EXPECT_TRUE(Pool::Open("mysql", "host=127.0.0.1 port=1 db=x", {}));
    auto bad = Pool::Open("oracle", "", {});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message, "sql: unknown driver \"oracle\" (forgotten import?)");
}

TEST(SqlInit, DisabledOpensNothing) {
    testing::SetConfig("db.enable", "false");
    Init();
    EXPECT_EQ(DB, nullptr);
    // Closing must be harmless when no pool was ever opened.
    Close();
}

TEST(SqlInit, UnknownDialectIsFatal) {
    testing::SetConfig("db.enable", "true");
    testing::SetConfig("db.dialect", "sqlite3");
    // The death test runs Init in a child process, so its exit does not end the test run. In the
    // pattern, two dots match an escaped quote (backslash and quote) and the single dot matches
    // the parenthesis.
    EXPECT_EXIT(Init(), ::testing::ExitedWithCode(1),
                "DB 客户端创建错误: sql: unknown driver ..sqlite3.. .forgotten import");
}

}  // namespace
}  // namespace rowferry::service::db::sql
