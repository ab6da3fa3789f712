/*
 * Pins the exact SQL text and parameter order built for MySQL, PostgreSQL and SQL Server, and the
 * connection strings for their clients. The builders are checked without a database: values leave
 * the text as placeholders :p0, :p1 and so on, in the order of the parameter list, while
 * identifiers are written into it in quoted form. Only the last test opens connections, to a local
 * listener, and it measures how long a failed connect takes.
 */
#include "orm/dialect.h"

#include <gtest/gtest.h>
#include <soci/soci.h>

#include "orm/connect.h"
#include "support/silent_listener.h"

namespace rowferry::orm {
namespace {

// Only the character that would end the quoted name is doubled: the backtick for MySQL, the double
// quote for PostgreSQL and the closing bracket for SQL Server. An opening bracket stays single.
TEST(DialectTest, QuotesIdentifiersDoublingTheQuoteCharacter) {
    const std::string hostile = "a`b\"c[d]e; DROP TABLE victim; --";
    EXPECT_EQ(QuoteIdent(Dialect::MySQL, hostile), "`a``b\"c[d]e; DROP TABLE victim; --`");
    EXPECT_EQ(QuoteIdent(Dialect::Postgres, hostile), "\"a`b\"\"c[d]e; DROP TABLE victim; --\"");
    EXPECT_EQ(QuoteIdent(Dialect::SQLServer, hostile), "[a`b\"c[d]]e; DROP TABLE victim; --]");
    EXPECT_EQ(QuoteIdent(Dialect::MySQL, ""), "``");
}

// CheckIdent returns an error status, so true means refused. Placeholders start with a colon, so a
// client that scans the text inside quoted names could take a:b for a parameter, or the quote in
// it's for the start of a string.
TEST(DialectTest, ColonsAndSingleQuotesAreRefusedWhereTheClientReadsThem) {
    for (const char* name : {"a:b", "it's", ":p0"}) {
        EXPECT_TRUE(CheckIdent(Dialect::MySQL, name)) << name;
        EXPECT_TRUE(CheckIdent(Dialect::SQLServer, name)) << name;
        EXPECT_FALSE(CheckIdent(Dialect::Postgres, name)) << name;
    }
    for (Dialect d : {Dialect::MySQL, Dialect::Postgres, Dialect::SQLServer}) {
        EXPECT_FALSE(CheckIdent(d, "t`\"[x]; DROP TABLE victim; --"));
        // The explicit length keeps the NUL and the text behind it; built from the bare literal,
        // the string would end after t and be accepted.
        EXPECT_TRUE(CheckIdent(d, std::string("t\0; DROP TABLE victim", 20)));
    }
}

// Covers a number, a text and a null; the null is bound like the other values and its column is
// not left out.
const Row kRow = {{"a", 1}, {"b", "x"}, {"c", nullptr}};

TEST(DialectTest, InsertBindsEveryValue) {
    struct Case {
        Dialect d;
        const char* text;
    };
    const Case cases[] = {
        {Dialect::MySQL, "INSERT INTO `t` (`a`,`b`,`c`) VALUES (:p0,:p1,:p2)"},
        {Dialect::Postgres, "INSERT INTO \"t\" (\"a\",\"b\",\"c\") VALUES (:p0,:p1,:p2)"},
        {Dialect::SQLServer, "INSERT INTO [t] ([a],[b],[c]) VALUES (:p0,:p1,:p2)"},
    };
    for (const auto& c : cases) {
        Sql sql = InsertSql(c.d, "t", kRow);
        EXPECT_EQ(sql.text, c.text);
        EXPECT_EQ(Json(sql.params), (Json{1, "x", nullptr}));
    }
    // A row without columns needs its own form: MySQL takes two empty lists, PostgreSQL wants
    // DEFAULT VALUES.
    EXPECT_EQ(InsertSql(Dialect::MySQL, "t", {}).text, "INSERT INTO `t` () VALUES ()");
    EXPECT_EQ(InsertSql(Dialect::Postgres, "t", {}).text, "INSERT INTO \"t\" DEFAULT VALUES");
}

// The argument c names the key column. It becomes the conflict target in PostgreSQL and the join
// condition in SQL Server, while MySQL's clause names no key and reacts to any unique one.
TEST(DialectTest, UpsertInEachDatabasesOwnForm) {
    struct Case {
        Dialect d;
        std::vector<std::string> assign;
        const char* text;
    };
    // With nothing to assign, an existing row must stay as it is: MySQL sets the key to itself,
    // PostgreSQL does nothing, and the MERGE has no branch for a match. The MERGE ends in a
    // semicolon because SQL Server requires it.
    const Case cases[] = {
        {Dialect::MySQL,
         {"a", "b"},
         "INSERT INTO `t` (`a`,`b`,`c`) VALUES (:p0,:p1,:p2) ON DUPLICATE KEY UPDATE "
         "`a`=VALUES(`a`),`b`=VALUES(`b`)"},
        {Dialect::MySQL,
         {},
         "INSERT INTO `t` (`a`,`b`,`c`) VALUES (:p0,:p1,:p2) ON DUPLICATE KEY UPDATE `c`=`c`"},
        {Dialect::Postgres,
         {"a", "b"},
         "INSERT INTO \"t\" (\"a\",\"b\",\"c\") VALUES (:p0,:p1,:p2) ON CONFLICT (\"c\") "
         "DO UPDATE SET \"a\"=EXCLUDED.\"a\",\"b\"=EXCLUDED.\"b\""},
        {Dialect::Postgres,
         {},
         "INSERT INTO \"t\" (\"a\",\"b\",\"c\") VALUES (:p0,:p1,:p2) ON CONFLICT (\"c\") "
         "DO NOTHING"},
        {Dialect::SQLServer,
         {"a", "b"},
         "MERGE INTO [t] AS target USING (SELECT :p0 AS [a],:p1 AS [b],:p2 AS [c]) AS source "
         "ON target.[c]=source.[c] WHEN MATCHED THEN UPDATE SET target.[a]=source.[a],"
         "target.[b]=source.[b] WHEN NOT MATCHED THEN INSERT ([a],[b],[c]) VALUES "
         "(source.[a],source.[b],source.[c]);"},
        {Dialect::SQLServer,
         {},
         "MERGE INTO [t] AS target USING (SELECT :p0 AS [a],:p1 AS [b],:p2 AS [c]) AS source "
         "ON target.[c]=source.[c] WHEN NOT MATCHED THEN INSERT ([a],[b],[c]) VALUES "
         "(source.[a],source.[b],source.[c]);"},
    };
    for (const auto& c : cases) {
        Sql sql = UpsertSql(c.d, "t", kRow, "c", c.assign);
        EXPECT_EQ(sql.text, c.text);
        // The update part refers to the values offered for insertion, so no value is bound twice
        // and the three parameters stay the same whatever is assigned.
        EXPECT_EQ(Json(sql.params), (Json{1, "x", nullptr}));
    }
}

// Ordering by id settles which row is returned when several match. SQL Server has no LIMIT, so its
// limit stands after SELECT.
TEST(DialectTest, FirstRowInOrderOfId) {
    EXPECT_EQ(FirstSql(Dialect::MySQL, "t", "b", "x").text,
              "SELECT * FROM `t` WHERE `b`=:p0 ORDER BY `id` LIMIT 1");
    EXPECT_EQ(FirstSql(Dialect::Postgres, "t", "b", "x").text,
              "SELECT * FROM \"t\" WHERE \"b\"=:p0 ORDER BY \"id\" LIMIT 1");
    Sql sql = FirstSql(Dialect::SQLServer, "t", "b", "x");
    EXPECT_EQ(sql.text, "SELECT TOP 1 * FROM [t] WHERE [b]=:p0 ORDER BY [id]");
    EXPECT_EQ(Json(sql.params), Json{"x"});
}

// The id in the row is skipped in the SET list and bound last for the WHERE clause: 1.5 is p0,
// true is p1 and 7 is p2.
TEST(DialectTest, UpdateByIdSetsEveryColumnButId) {
    const Row row = {{"id", 7}, {"a", 1.5}, {"b", true}};
    EXPECT_EQ(UpdateByIdSql(Dialect::MySQL, "t", 7, row).text,
              "UPDATE `t` SET `a`=:p0,`b`=:p1 WHERE `id`=:p2");
    EXPECT_EQ(UpdateByIdSql(Dialect::Postgres, "t", 7, row).text,
              "UPDATE \"t\" SET \"a\"=:p0,\"b\"=:p1 WHERE \"id\"=:p2");
    Sql sql = UpdateByIdSql(Dialect::SQLServer, "t", 7, row);
    EXPECT_EQ(sql.text, "UPDATE [t] SET [a]=:p0,[b]=:p1 WHERE [id]=:p2");
    EXPECT_EQ(Json(sql.params), (Json{1.5, true, 7}));
}

TEST(ConnectTest, QuotesEveryValueForItsClient) {
    // The password mixes the separators, quotes, backslash and brace that the connection string
    // formats treat specially.
    ConnectParams p{Dialect::MySQL, "db.local", 3306, "a:b", "p@;/: '\"\\}x", "d b"};
    p.connectTimeout = std::chrono::seconds(7);
    // MySQL takes the 25 seconds as read and write timeouts; PostgreSQL counts statement_timeout
    // in milliseconds, hence 25000 below.
    p.statementTimeout = std::chrono::seconds(25);
    EXPECT_EQ(ConnectString(p),
              "host='db.local' port=3306 user='a:b' password='p@;/: \\'\"\\\\}x' db='d b' "
              "charset=utf8 connect_timeout=7 read_timeout=25 write_timeout=25");
    p.dialect = Dialect::Postgres;
    EXPECT_EQ(ConnectString(p),
              "host='db.local' port=3306 user='a:b' password='p@;/: \\'\"\\\\}x' "
              "dbname='d b' sslmode=disable connect_timeout=7 "
              "options='-c statement_timeout=25000'");
    // ODBC values stand in braces, where only the closing brace is doubled; quotes and the
    // backslash stay as they are.
    p.dialect = Dialect::SQLServer;
    EXPECT_EQ(ConnectString(p),
              "DRIVER={FreeTDS};SERVER={db.local};PORT=1433;UID={a:b};PWD={p@;/: '\"\\}}x};"
              "DATABASE={d b};");
}

TEST(ConnectTest, ASilentServerFailsAtTheConnectTimeout) {
    testing::SilentListener peer;
    for (Dialect d : {Dialect::MySQL, Dialect::Postgres}) {
        ConnectParams p{d, "127.0.0.1", peer.port(), "u", "p", "db"};
        p.connectTimeout = std::chrono::seconds(1);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(OpenSession(p)) << DialectName(d);
        const auto took = std::chrono::steady_clock::now() - start;
        // The lower bound tells a timeout from an immediate refusal; the upper one leaves two
        // seconds for slow machines.
        EXPECT_GE(took, std::chrono::seconds(1)) << DialectName(d);
        EXPECT_LT(took, std::chrono::seconds(3)) << DialectName(d);
    }
}

}  // namespace
}  // namespace rowferry::orm
