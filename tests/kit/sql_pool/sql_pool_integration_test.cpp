// The relational pool against the local MariaDB and PostgreSQL servers.
#include <gtest/gtest.h>

#include "kit/sql_pool/sql_pool.h"
#include "support/config.h"
#include "support/services.h"

namespace rowferry::kit::sql_pool {
namespace {

// The database is named by `db` here and by `dbname` for PostgreSQL. Values are not quoted, so
// none may contain a blank.
std::string MysqlURL(const std::string& password) {
    return "host=127.0.0.1 port=" + rowferry::testing::Service("MARIADB_PORT") +
           " db=" + rowferry::testing::Service("MARIADB_DB") +
           " user=" + rowferry::testing::Service("MARIADB_USER") + " password=" + password;
}

std::string PostgresURL(const std::string& password) {
    return "host=127.0.0.1 port=" + rowferry::testing::Service("POSTGRES_PORT") +
           " dbname=" + rowferry::testing::Service("POSTGRES_DB") +
           " user=" + rowferry::testing::Service("POSTGRES_USER") + " password=" + password;
}

TEST(SqlServers, PingsEachDialect) {
    // postgres and pgx are two dialect names for the same server and take the same connection
    // string.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"mysql", MysqlURL(rowferry::testing::Service("MARIADB_PASSWORD"))},
        {"postgres", PostgresURL(rowferry::testing::Service("POSTGRES_PASSWORD"))},
        {"pgx", PostgresURL(rowferry::testing::Service("POSTGRES_PASSWORD"))},
    };
    for (const auto& [dialect, url] : cases) {
        auto pool = Pool::Open(dialect, url, {.maxIdle = 1, .maxOpen = 2});
        ASSERT_TRUE(pool) << dialect;
        EXPECT_FALSE((*pool)->Ping()) << dialect;
        // The second ping shows that the pool still works after a session has been used and given
        // back.
        EXPECT_FALSE((*pool)->Ping()) << dialect;
        EXPECT_FALSE((*pool)->Close()) << dialect;
    }
}

TEST(SqlServers, WrongPasswordFailsEveryPing) {
    for (const auto& [dialect, url] : std::vector<std::pair<std::string, std::string>>{
             {"mysql", MysqlURL("wrong")}, {"postgres", PostgresURL("wrong")}}) {
        // Open succeeds even with a wrong password, so its success says nothing about the
        // credentials; Ping reports them.
        auto pool = Pool::Open(dialect, url, {});
        ASSERT_TRUE(pool);
        EXPECT_TRUE((*pool)->Ping()) << dialect;
        // A failed attempt must not leave behind a session that a later ping takes for a good one.
        EXPECT_TRUE((*pool)->Ping()) << dialect;
    }
}

TEST(SqlServers, SessionsServeStatements) {
    // Both sessions are held at the same time, so maxOpen must be at least 2.
    auto pool = Pool::Open("postgres", PostgresURL(rowferry::testing::Service("POSTGRES_PASSWORD")),
                           {.maxIdle = 0, .maxOpen = 2});
    ASSERT_TRUE(pool);
    auto a = (*pool)->Acquire();
    auto b = (*pool)->Acquire();
    ASSERT_TRUE(a && b);
    // The first star on `a` unwraps the result; the other two lead from the pool's handle to the
    // SOCI session.
    int sum = 0;
    **(*a) << "SELECT 1 + 2", soci::into(sum);
    EXPECT_EQ(sum, 3);
    int pidA = 0;
    int pidB = 0;
    **(*a) << "SELECT pg_backend_pid()", soci::into(pidA);
    **(*b) << "SELECT pg_backend_pid()", soci::into(pidB);
    // PostgreSQL serves each connection with its own process, so different ids prove two separate
    // connections.
    EXPECT_NE(pidA, pidB);
}

TEST(SqlServers, InitOpensThePoolFromTheConfiguration) {
    testing::SetConfig("db.enable", "true");
    testing::SetConfig("db.dialect", "mysql");
    testing::SetConfig("db.url", MysqlURL(rowferry::testing::Service("MARIADB_PASSWORD")));
    Init();
    ASSERT_NE(DB, nullptr);
    EXPECT_EQ(DB->dialect(), "mysql");
    EXPECT_FALSE(DB->Ping());
    Close();
    // DB is process-wide, so the pool is dropped here and does not outlive the test.
    DB.reset();
}

}  // namespace
}  // namespace rowferry::kit::sql_pool
