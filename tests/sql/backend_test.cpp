// The SQL backends and the kit's relational pool without a server: dialects, lazy
// opening, the fatal line.
#include "sql/backend.h"
#include "kit/sql_pool/sql_pool.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/config.h"
#include "support/silent_listener.h"

namespace rowferry::sql {
namespace {

TEST(SqlBackend, KnowsTheFiveDialects) {
    const std::pair<const char*, Dialect> names[] = {
        {"mysql", Dialect::MySQL},     {"postgres", Dialect::Postgres},
        {"pgx", Dialect::Postgres},    {"sqlserver", Dialect::SQLServer},
        {"mssql", Dialect::SQLServer},
    };
    for (const auto& [name, dialect] : names) {
        auto named = DialectNamed(name);
        // Ends the test on an unknown name, since the next line dereferences the result.
        ASSERT_TRUE(named) << name << ": " << named.error().message;
        EXPECT_EQ(*named, dialect) << name;
    }
    for (Dialect d : {Dialect::MySQL, Dialect::Postgres, Dialect::SQLServer}) {
        auto backend = Backend(d);
        ASSERT_TRUE(backend) << DialectName(d) << ": " << backend.error().message;
        EXPECT_NE(*backend, nullptr) << DialectName(d);
    }
    // Guards against one backend being handed out for every dialect.
    EXPECT_NE(*Backend(Dialect::MySQL), *Backend(Dialect::Postgres));
    for (const char* d : {"", "MySQL", "sqlite3", "oracle"}) {
        auto named = DialectNamed(d);
        ASSERT_FALSE(named) << d;
        // The refused name is echoed unchanged in the message, even when it is empty.
        EXPECT_EQ(named.error().message,
                  fmt::format("sql: unknown driver \"{}\" (forgotten import?)", d));
    }
}

TEST(SqlPool, OpenChecksTheDialectOnly) {
    // Nothing listens there: opening makes no connection.
    EXPECT_TRUE(kit::sql_pool::Pool::Open("mysql", "host=127.0.0.1 port=1 db=x", {}));
    // An unknown dialect is reported by Open itself, before any connection text matters.
    auto bad = kit::sql_pool::Pool::Open("oracle", "", {});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message, "sql: unknown driver \"oracle\" (forgotten import?)");
}

TEST(SqlInit, DisabledOpensNothing) {
    testing::SetConfig("db.enable", "false");
    kit::sql_pool::Init();
    EXPECT_EQ(kit::sql_pool::DB, nullptr);
    // Close has to accept the null pool that a disabled Init leaves behind.
    kit::sql_pool::Close();
}

TEST(SqlInit, UnknownDialectIsFatal) {
    testing::SetConfig("db.enable", "true");
    testing::SetConfig("db.dialect", "sqlite3");
    // Init exits the process, so it runs in a child of the test. Dots stand in for the escaped
    // quotes and the parenthesis, which would otherwise need escaping in the pattern.
    EXPECT_EXIT(kit::sql_pool::Init(), ::testing::ExitedWithCode(1),
                "DB 客户端创建错误: sql: unknown driver ..sqlite3.. .forgotten import");
}

TEST(SqlPool, TheConnectionTextGetsTheClientsTimeOutsUnlessItSetsThem) {
    // The limits are given in seconds, but the expected texts use each client's own unit: MySQL
    // gets 20 for reads and writes, while PostgreSQL's statement_timeout counts milliseconds, so
    // 20 s becomes 20000.
    const Limits limits{.connectTimeout = std::chrono::seconds(3),
                        .statementTimeout = std::chrono::seconds(20)};
    // A setting already in the text wins and only the absent ones are appended, so read_timeout=5
    // stays while connect_timeout=3 is added. The URL form starts its query with "?" or extends an
    // existing one with "&", and writes the blank and "=" inside options as %20 and %3D. The SQL
    // Server text passes through unchanged.
    const struct {
        const char* dialect;
        const char* url;
        const char* want;
    } cases[] = {
        {"mysql", "host=h db=d", "host=h db=d connect_timeout=3 read_timeout=20 write_timeout=20"},
        {"mysql", "host=h read_timeout=5",
         "host=h read_timeout=5 connect_timeout=3 write_timeout=20"},
        {"postgres", "host=h dbname=d",
         "host=h dbname=d connect_timeout=3 options='-c statement_timeout=20000'"},
        {"pgx", "host=h connect_timeout=1 options='-c statement_timeout=5'",
         "host=h connect_timeout=1 options='-c statement_timeout=5'"},
        {"postgres", "postgresql://u:p@h:5432/d",
         "postgresql://u:p@h:5432/d?connect_timeout=3&options=-c%20statement_timeout%3D20000"},
        {"postgres", "postgres://u@h/d?sslmode=disable",
         "postgres://u@h/"
         "d?sslmode=disable&connect_timeout=3&options=-c%20statement_timeout%3D20000"},
        {"sqlserver", "DRIVER=FreeTDS;SERVER=h", "DRIVER=FreeTDS;SERVER=h"},
    };
    for (const auto& c : cases) EXPECT_EQ(WithTimeouts(c.dialect, c.url, limits), c.want) << c.url;
}

TEST(SqlPool, PingOfASilentServerFailsAtTheConnectTimeout) {
    testing::SilentListener peer;
    // The listener's port is known only at run time, so the connection texts are built here and
    // not in a constant table.
    const std::string port = std::to_string(peer.port());
    for (const auto& [dialect, url] : std::vector<std::pair<std::string, std::string>>{
             {"mysql", "host=127.0.0.1 port=" + port + " db=d user=u password=p"},
             {"postgres", "host=127.0.0.1 port=" + port + " dbname=d user=u password=p"}}) {
        // Opening succeeds even for this peer because no connection is made yet; the one-second
        // limit first matters in Ping.
        auto pool =
            kit::sql_pool::Pool::Open(dialect, url, {.connectTimeout = std::chrono::seconds(1)});
        ASSERT_TRUE(pool);
        const auto start = std::chrono::steady_clock::now();
        // Ping returns an error when it fails, so a true result is the expected failure.
        EXPECT_TRUE((*pool)->Ping()) << dialect;
        // The bound of 3 s leaves two seconds of slack over the 1 s limit for a slow machine, yet
        // still catches a ping that ignores the limit and hangs on.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3)) << dialect;
    }
}

}  // namespace
}  // namespace rowferry::sql
