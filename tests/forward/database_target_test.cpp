#include "forward/database_target.h"

#include <gtest/gtest.h>

namespace rowferry::forward {
namespace {

records::GatewaySettings Make(const std::string& driver, const std::string& password = "secret") {
    records::GatewaySettings s;
    s.DriverName = driver;
    s.Host = "db.local";
    s.Port = 1500;
    s.Username = "user";
    s.Password = password;
    s.DbName = "plant";
    s.Filepath = "/data/plant.db";
    return s;
}

TEST(DataSourceTest, KindAndConnectionStringPerDriver) {
    struct Case {
        std::string driver;
        int64_t port;
        std::string kind;
        std::string text;
        std::string masked;
    };
    const Case cases[] = {
        {"mysql", 3306, "mysql", "user:secret@tcp(db.local:3306)/plant?charset=utf8",
         "user:******@tcp(db.local:3306)/plant?charset=utf8"},
        {"postgres", 5432, "postgres",
         "host=db.local port=5432 user=user password=secret dbname=plant sslmode=disable",
         "host=db.local port=5432 user=user password=****** dbname=plant sslmode=disable"},
        {"sqlserver", 1500, "mssql", "server=db.local;user id=user;password=secret;database=plant",
         "server=db.local;user id=user;password=******;database=plant"},
        {"oracle", 1521, "oracle", "oracle://user:secret@db.local:1521/plant",
         "oracle://user:******@db.local:1521/plant"},
        {"oci8", 1521, "oci8", "user/secret@db.local:1521/plant",
         "user/******@db.local:1521/plant"},
        {"sqlite3", 1, "sqlite3", "/data/plant.db", "/data/plant.db"},
        {"MySQL", 3306, "", "", ""},
        {"", 3306, "", "", ""},
    };
    for (const auto& c : cases) {
        records::GatewaySettings s = Make(c.driver);
        s.Port = c.port;
        ConnectionText info = DescribeConnection(s);
        EXPECT_EQ(info.driver, c.kind) << c.driver;
        EXPECT_EQ(info.text, c.text) << c.driver;
        EXPECT_EQ(MaskedConnectionText(s), c.masked) << c.driver;
    }
    EXPECT_EQ(DescribeConnection(Make("sqlserver")).text.find("1500"), std::string::npos);
}

TEST(DataSourceTest, SeparatorsInTheSettingsAreInsertedUnchanged) {
    const std::string password = "p@;/: '\"";
    EXPECT_EQ(DescribeConnection(Make("mysql", password)).text,
              "user:" + password + "@tcp(db.local:1500)/plant?charset=utf8");
    EXPECT_EQ(MaskedConnectionText(Make("mysql", password)),
              "user:******@tcp(db.local:1500)/plant?charset=utf8");
}

TEST(DataSourceTest, PoolKeysNeverCoincideForDifferentSettings) {
    records::GatewaySettings a = Make("mysql", "c");
    a.Username = "a:b";
    records::GatewaySettings b = Make("mysql", "b:c");
    b.Username = "a";
    ASSERT_EQ(DescribeConnection(a).text, DescribeConnection(b).text);
    EXPECT_NE(PoolKey(a), PoolKey(b));

    records::GatewaySettings same = Make("mysql");
    same.TableName = "other";
    same.Interval = 9;
    EXPECT_EQ(PoolKey(Make("mysql")), PoolKey(same));
    EXPECT_NE(PoolKey(Make("mysql")), PoolKey(Make("mysql", "other")));
    EXPECT_NE(PoolKey(Make("mysql")), PoolKey(Make("postgres")));
}

TEST(DataSourceTest, OnlyMySQLPostgresAndSQLServerHaveClients) {
    EXPECT_EQ(ClientParams(Make("mysql"))->dialect, sql::Dialect::MySQL);
    EXPECT_EQ(ClientParams(Make("postgres"))->dialect, sql::Dialect::Postgres);
    EXPECT_EQ(ClientParams(Make("sqlserver"))->dialect, sql::Dialect::SQLServer);
    for (const char* d : {"oracle", "oci8", "sqlite3", "MySQL", ""}) {
        EXPECT_FALSE(ClientParams(Make(d))) << d;
        auto pool = GetOrmDB(Make(d));
        ASSERT_TRUE(pool) << d;
        EXPECT_EQ(*pool, nullptr) << d;
    }
}

TEST(DataSourceTest, AnUnreachableSQLServerGivesAnErrorAndNoPool) {
    records::GatewaySettings s = Make("sqlserver");
    s.Host = "127.0.0.1";
    auto pool = GetOrmDB(s);
    ASSERT_FALSE(pool);
    EXPECT_FALSE(pool.error().text().empty());
}

}  // namespace
}  // namespace rowferry::forward
