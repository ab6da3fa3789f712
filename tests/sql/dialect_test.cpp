/*
 * Compares the generated SQL, its parameter lists, the bound form of values and the connection
 * strings with exact expected results for MySQL, Postgres and SQL Server. A generator returns a
 * text with placeholders :p0, :p1 and so on, along with its parameters, table and columns; Bind
 * then decides from the dialect and the column's kind how one value is sent. The connection tests
 * build a ConnectParams and switch its dialect, so one set of values is seen in several syntaxes.
 * Sessions are opened just for the refused TLS modes and for the timeout test, which talks to
 * local listeners and not to a database.
 */
#include "sql/dialect.h"

#include <gtest/gtest.h>
#include <soci/soci.h>

#include "sql/connect.h"
#include "support/silent_listener.h"

namespace rowferry::sql {
namespace {

TEST(DialectTest, QuotesIdentifiersDoublingTheQuoteCharacter) {
    // The name holds the closing quote of all three dialects: a backtick, a double quote and a
    // square bracket. In each result one of them is doubled and the others pass unchanged. SQL
    // Server doubles just the closing bracket, because an opening one has no meaning inside a
    // bracketed name.
    const std::string hostile = "a`b\"c[d]e; DROP TABLE victim; --";
    EXPECT_EQ(QuoteIdent(Dialect::MySQL, hostile), "`a``b\"c[d]e; DROP TABLE victim; --`");
    EXPECT_EQ(QuoteIdent(Dialect::Postgres, hostile), "\"a`b\"\"c[d]e; DROP TABLE victim; --\"");
    EXPECT_EQ(QuoteIdent(Dialect::SQLServer, hostile), "[a`b\"c[d]]e; DROP TABLE victim; --]");
    // Quoting does not judge a name: an empty one still gives a pair of quotes. Refusing names is
    // the job of CheckIdent.
    EXPECT_EQ(QuoteIdent(Dialect::MySQL, ""), "``");
}

TEST(DialectTest, ColonsAndSingleQuotesAreRefusedWhereTheClientReadsThem) {
    for (const char* name : {"a:b", "it's", ":p0"}) {
        // A true result means that the name is refused, a false one that it may be used.
        EXPECT_TRUE(CheckIdent(Dialect::MySQL, name)) << name;
        EXPECT_TRUE(CheckIdent(Dialect::SQLServer, name)) << name;
        EXPECT_FALSE(CheckIdent(Dialect::Postgres, name)) << name;
    }
    for (Dialect d : {Dialect::MySQL, Dialect::Postgres, Dialect::SQLServer}) {
        // Quote characters, brackets and semicolons are no reason to refuse a name, since quoting
        // makes them part of it.
        EXPECT_FALSE(CheckIdent(d, "t`\"[x]; DROP TABLE victim; --"));
        // The explicit length keeps the NUL in the string. Built from the literal alone, it would
        // end after "t" and be an ordinary name that passes the check.
        EXPECT_TRUE(CheckIdent(d, std::string("t\0; DROP TABLE victim", 20)));
    }
}

// An integer, a text and a null, so the tests also show that null takes a placeholder of its own
// and is not written into the statement. The columns a, b and c become :p0, :p1 and :p2 in that
// order.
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
        // The braces build a JSON array, so values and their order are compared in one step.
        EXPECT_EQ(Json(sql.params), (Json{1, "x", nullptr}));
    }
    // A row without columns inserts defaults. MySQL accepts empty lists for this; Postgres does
    // not and needs DEFAULT VALUES.
    EXPECT_EQ(InsertSql(Dialect::MySQL, "t", {}).text, "INSERT INTO `t` () VALUES ()");
    EXPECT_EQ(InsertSql(Dialect::Postgres, "t", {}).text, "INSERT INTO \"t\" DEFAULT VALUES");
}

TEST(DialectTest, UpsertInEachDatabasesOwnForm) {
    struct Case {
        Dialect d;
        // The columns to overwrite when the key already exists; an empty list leaves the existing
        // row as it is.
        std::vector<std::string> assign;
        const char* text;
    };
    // With nothing to assign, MySQL sets the key to itself, Postgres says DO NOTHING, and SQL
    // Server leaves out the WHEN MATCHED branch. The semicolon that ends the MERGE texts is part
    // of the expected result because SQL Server demands it.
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
        // "c" is the key column. Postgres and SQL Server name it in their conflict condition,
        // while MySQL reacts to a collision on whichever unique index is hit and names the key
        // just for the empty assignment.
        Sql sql = UpsertSql(c.d, "t", kRow, "c", c.assign);
        EXPECT_EQ(sql.text, c.text);
        EXPECT_EQ(Json(sql.params), (Json{1, "x", nullptr}));
    }
}

TEST(DialectTest, FirstRowInOrderOfId) {
    // Several rows may match, so the order by id makes the choice repeatable.
    EXPECT_EQ(FirstSql(Dialect::MySQL, "t", "b", "x").text,
              "SELECT * FROM `t` WHERE `b`=:p0 ORDER BY `id` LIMIT 1");
    EXPECT_EQ(FirstSql(Dialect::Postgres, "t", "b", "x").text,
              "SELECT * FROM \"t\" WHERE \"b\"=:p0 ORDER BY \"id\" LIMIT 1");
    Sql sql = FirstSql(Dialect::SQLServer, "t", "b", "x");
    // SQL Server has no LIMIT; its row limit stands before the column list.
    EXPECT_EQ(sql.text, "SELECT TOP 1 * FROM [t] WHERE [b]=:p0 ORDER BY [id]");
    EXPECT_EQ(Json(sql.params), Json{"x"});
}

TEST(DialectTest, UpdateByIdSetsEveryColumnButId) {
    // The id is in the row too, but must not show up in SET. That leaves a and b for :p0 and :p1,
    // and the id argument is bound last, as :p2 in WHERE.
    const Row row = {{"id", 7}, {"a", 1.5}, {"b", true}};
    EXPECT_EQ(UpdateByIdSql(Dialect::MySQL, "t", 7, row).text,
              "UPDATE `t` SET `a`=:p0,`b`=:p1 WHERE `id`=:p2");
    EXPECT_EQ(UpdateByIdSql(Dialect::Postgres, "t", 7, row).text,
              "UPDATE \"t\" SET \"a\"=:p0,\"b\"=:p1 WHERE \"id\"=:p2");
    Sql sql = UpdateByIdSql(Dialect::SQLServer, "t", 7, row);
    EXPECT_EQ(sql.text, "UPDATE [t] SET [a]=:p0,[b]=:p1 WHERE [id]=:p2");
    EXPECT_EQ(Json(sql.params), (Json{1.5, true, 7}));
}

TEST(DialectTest, EveryParameterNamesItsTableAndColumn) {
    // Just "a" is assigned on a match, yet three columns are expected, because the insert part
    // binds the whole row. The list runs parallel to the parameters: entry n names the column of
    // :pn.
    Sql sql = UpsertSql(Dialect::SQLServer, "t", kRow, "c", {"a"});
    EXPECT_EQ(sql.table, "t");
    EXPECT_EQ(sql.columns, (std::vector<std::string>{"a", "b", "c"}));
    sql = UpdateByIdSql(Dialect::Postgres, "t", 7, {{"id", 7}, {"a", 1}});
    // The id compared in WHERE counts as a parameter of column "id", so it comes after the columns
    // of SET.
    EXPECT_EQ(sql.columns, (std::vector<std::string>{"a", "id"}));
    EXPECT_EQ(FirstSql(Dialect::MySQL, "t", "b", "x").columns, std::vector<std::string>{"b"});
}

TEST(DialectTest, ColumnTypesAreListedFromEachCatalogue) {
    struct Case {
        Dialect d;
        const char* text;
        const char* param;
    };
    // Postgres gets the table name already quoted, because to_regclass parses its argument as an
    // identifier: a"b must arrive as "a""b". The other two compare the parameter with a plain
    // string in the catalogue, where added quotes would match nothing. The attnum and attisdropped
    // conditions keep system columns and dropped columns out of the list.
    const Case cases[] = {
        {Dialect::MySQL,
         "SELECT COLUMN_NAME, DATA_TYPE FROM information_schema.COLUMNS WHERE "
         "TABLE_SCHEMA = DATABASE() AND TABLE_NAME = :p0 ORDER BY ORDINAL_POSITION",
         "a\"b"},
        {Dialect::Postgres,
         "SELECT attname::text, atttypid::regtype::text FROM pg_attribute WHERE "
         "attrelid = to_regclass(:p0) AND attnum > 0 AND NOT attisdropped ORDER BY attnum",
         "\"a\"\"b\""},
        {Dialect::SQLServer,
         "SELECT COLUMN_NAME, DATA_TYPE FROM INFORMATION_SCHEMA.COLUMNS WHERE "
         "TABLE_SCHEMA = SCHEMA_NAME() AND TABLE_NAME = :p0 ORDER BY ORDINAL_POSITION",
         "a\"b"},
    };
    for (const auto& c : cases) {
        Sql sql = ColumnTypesSql(c.d, "a\"b");
        EXPECT_EQ(sql.text, c.text);
        EXPECT_EQ(Json(sql.params), Json{c.param});
    }
}

TEST(DialectTest, TypeNamesGiveColumnKinds) {
    // Upper case, a length in parentheses and added words such as "unsigned" do not change the
    // kind. Date and time types have no kind of their own and come out as Unknown.
    const std::pair<const char*, ColumnKind> cases[] = {
        {"int", ColumnKind::Integer},
        {"INT(11)", ColumnKind::Integer},
        {"bigint unsigned", ColumnKind::Integer},
        {"smallint", ColumnKind::Integer},
        {"tinyint", ColumnKind::Integer},
        {"integer", ColumnKind::Integer},
        {"numeric", ColumnKind::Decimal},
        {"decimal(10,2)", ColumnKind::Decimal},
        {"double precision", ColumnKind::Float},
        {"double", ColumnKind::Float},
        {"real", ColumnKind::Float},
        {"float", ColumnKind::Float},
        {"boolean", ColumnKind::Boolean},
        {"bit", ColumnKind::Boolean},
        {"character varying", ColumnKind::Text},
        {"varchar", ColumnKind::Text},
        {"nvarchar", ColumnKind::Text},
        {"text", ColumnKind::Text},
        {"timestamp without time zone", ColumnKind::Unknown},
        {"datetime", ColumnKind::Unknown},
    };
    for (const auto& [type, kind] : cases) EXPECT_EQ(KindOfType(type), kind) << type;
    // The key under which a column is looked up is lower case where names match without regard to
    // case. Postgres tells quoted names apart by case, so "AbC" and "abc" can be two columns there
    // and the name stays as it is.
    EXPECT_EQ(ColumnKey(Dialect::MySQL, "AbC"), "abc");
    EXPECT_EQ(ColumnKey(Dialect::SQLServer, "AbC"), "abc");
    EXPECT_EQ(ColumnKey(Dialect::Postgres, "AbC"), "AbC");
}

// The bound value as text: "i:21", "d:0.5", "s:0.1", "null", or "error".
std::string Shown(Dialect d, ColumnKind kind, const Json& v) {
    // The column name "c" serves the error text, as in the refused fraction for MySQL.
    auto b = Bind(d, kind, v, "c");
    if (!b) return "error: " + b.error().text();
    switch (b->type) {
        case Bound::Type::Null:
            return "null";
        case Bound::Type::Integer:
            return "i:" + std::to_string(b->integer);
        case Bound::Type::Double:
            // Dumped as JSON because that prints the shortest form, 0.1, where std::to_string
            // would give 0.100000.
            return "d:" + Json(b->real).dump();
        case Bound::Type::Text:
            break;
    }
    return "s:" + b->text;
}

TEST(DialectTest, ValuesAreBoundWithATypeTheirColumnAccepts) {
    // The first integer a double cannot hold: a detour through floating point would turn it into
    // 9007199254740992 and fail the case.
    const Json big = 9007199254740993LL;  // 2^53 + 1
    // The largest unsigned 64-bit value, too large for the signed integer that Bind returns, so it
    // is expected as text.
    const Json huge = 18446744073709551615ULL;
    // Parsed from text to get a floating-point JSON number; a literal 21 would be stored as an
    // integer and miss the conversion under test.
    const Json whole = Json::parse("21.0");
    const Json fraction = Json::parse("21.5");
    const Json shortest = Json::parse("0.1");
    const Json obj = {{"k", 1}};
    constexpr auto My = Dialect::MySQL;
    constexpr auto Pg = Dialect::Postgres;
    constexpr auto Ms = Dialect::SQLServer;
    constexpr auto Int = ColumnKind::Integer;
    constexpr auto Dec = ColumnKind::Decimal;
    constexpr auto Flt = ColumnKind::Float;
    constexpr auto Bool = ColumnKind::Boolean;
    constexpr auto Txt = ColumnKind::Text;
    constexpr auto Unk = ColumnKind::Unknown;
    struct Case {
        Dialect d;
        ColumnKind kind;
        Json value;
        std::string want;
    };
    // The same value takes different forms by dialect and kind. For example 21.0 becomes the
    // integer 21 for an integer column but the text "21.0" for a text column, and 0.1 for a float
    // column is a double on SQL Server and a text on the other two. 1e19 is whole but exceeds the
    // signed 64-bit limit of about 9.22e18, so it stays text. A boolean is the text "true" for
    // Postgres and 1 or 0 elsewhere.
    const Case cases[] = {
        // Integers stay exact up to 64 bits; above, only a text carries them.
        {Pg, Int, big, "i:9007199254740993"},
        {My, Txt, big, "i:9007199254740993"},
        {Ms, Unk, -5, "i:-5"},
        {My, Int, huge, "s:18446744073709551615"},
        // A whole number written as a float goes to an integer column as one.
        {Pg, Int, whole, "i:21"},
        {My, Int, whole, "i:21"},
        {Ms, Int, whole, "i:21"},
        {Pg, Bool, Json::parse("1.0"), "i:1"},
        {Pg, Int, Json::parse("1e19"), "s:1e+19"},
        // A fraction for an integer column: the database refuses it, or the
        // writer does where MySQL would round it.
        {Pg, Int, fraction, "s:21.5"},
        {Ms, Int, fraction, "s:21.5"},
        {My, Int, fraction, "error: column `c` holds whole numbers, not 21.5"},
        // Other numbers keep their shortest round-trip text.
        {Pg, Dec, shortest, "s:0.1"},
        {My, Flt, shortest, "s:0.1"},
        {Pg, Txt, whole, "s:21.0"},
        {My, Unk, whole, "s:21.0"},
        {Ms, Dec, shortest, "s:0.1"},
        {Ms, Txt, whole, "s:21.0"},
        {Ms, Flt, shortest, "d:0.1"},
        {Ms, Unk, shortest, "d:0.1"},
        // Texts, booleans, objects and null as before.
        {Pg, Int, "12", "s:12"},
        {Pg, Bool, true, "s:true"},
        {My, Bool, false, "i:0"},
        {Ms, Unk, true, "i:1"},
        {Pg, Txt, obj, "s:{\"k\":1}"},
        {My, Int, nullptr, "null"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Shown(c.d, c.kind, c.value), c.want)
            << DialectName(c.d) << " " << static_cast<int>(c.kind) << " " << c.value.dump();
    }
}

TEST(ConnectTest, QuotesEveryValueForItsClient) {
    // The password holds the characters that could end or escape a value in one of the syntaxes: a
    // single quote, a backslash and a closing brace.
    ConnectParams p{Dialect::MySQL, "db.local", 3306, "a:b", "p@;/: '\"\\}x", "d b"};
    // Both timeouts differ from the defaults of 10 and 30 seconds, so the expected texts show that
    // the given values are used.
    p.connectTimeout = std::chrono::seconds(7);
    p.statementTimeout = std::chrono::seconds(25);
    // Inside single quotes, the quote and the backslash each get a backslash in front. Both
    // timeouts are in seconds here, and the statement timeout serves for reading and for writing.
    EXPECT_EQ(ConnectString(p),
              "host='db.local' port=3306 user='a:b' password='p@;/: \\'\"\\\\}x' db='d b' "
              "charset=utf8 connect_timeout=7 read_timeout=25 write_timeout=25");
    p.dialect = Dialect::Postgres;
    // Postgres takes its statement timeout in milliseconds, so 25 seconds become 25000.
    EXPECT_EQ(ConnectString(p),
              "host='db.local' port=3306 user='a:b' password='p@;/: \\'\"\\\\}x' "
              "dbname='d b' sslmode=prefer connect_timeout=7 "
              "options='-c statement_timeout=25000'");
    p.dialect = Dialect::SQLServer;
    // Values stand in braces, where just the closing brace is doubled: "\}x" becomes "\}}x". The
    // port is 1433 although the parameters say 3306.
    EXPECT_EQ(ConnectString(p),
              "DRIVER={FreeTDS};SERVER={db.local};PORT=1433;UID={a:b};PWD={p@;/: '\"\\}}x};"
              "DATABASE={d b};TDS_Version=7.4;Timeout=7;Encryption=request;");
}

// Each TLS mode as the connection texts carry it; MySQL's are options of its
// module, checked against real servers (tls_integration_test).
TEST(ConnectTest, TlsModesInTheConnectionTexts) {
    const struct {
        Tls tls;
        std::string postgres;   // after dbname
        // Empty marks a mode that SQL Server refuses; the loop below branches on it.
        std::string sqlServer;  // Encryption
    } cases[] = {
        {{SslMode::Disable, ""}, " sslmode=disable", "off"},
        {{SslMode::Prefer, "/ca.pem"}, " sslmode=prefer", "request"},
        {{SslMode::Require, ""}, " sslmode=require", "require"},
        {{SslMode::VerifyCa, "/etc/my ca.pem"},
         " sslmode=verify-ca sslrootcert='/etc/my ca.pem'",
         ""},
        {{SslMode::VerifyFull, ""},
         " sslmode=verify-full sslrootcert='/etc/ssl/certs/ca-certificates.crt'",
         ""},
    };
    for (const auto& c : cases) {
        ConnectParams p{Dialect::Postgres, "h", 5432, "u", "p", "d"};
        p.tls = c.tls;
        // The timeouts are not set here, so this also pins their defaults, 10 seconds and 30000
        // milliseconds.
        EXPECT_EQ(ConnectString(p), "host='h' port=5432 user='u' password='p' dbname='d'" +
                                        c.postgres +
                                        " connect_timeout=10 options='-c statement_timeout=30000'");
        p.dialect = Dialect::SQLServer;
        if (c.sqlServer.empty()) {
            // FreeTDS cannot verify the certificate: refused, not weakened.
            auto refused = CheckTls(p.dialect, p.tls);
            ASSERT_TRUE(refused) << SslModeName(c.tls.mode);
            EXPECT_EQ(refused->text(), std::string("database.sslMode ") + SslModeName(c.tls.mode) +
                                           " is not available for SQL Server: FreeTDS cannot "
                                           "verify the server's certificate; use require");
            EXPECT_FALSE(OpenSession(p)) << SslModeName(c.tls.mode);
        } else {
            EXPECT_FALSE(CheckTls(p.dialect, p.tls));
            // Encryption is the last entry of the text, so comparing the end is enough.
            EXPECT_TRUE(ConnectString(p).ends_with(";Encryption=" + c.sqlServer + ";"));
        }
        // A mode's name must lead back to the same mode.
        EXPECT_EQ(SslModeNamed(SslModeName(c.tls.mode)).value(), c.tls.mode);
    }
    // A near miss of "require" is an error that lists the valid names, not a silent choice of some
    // mode.
    EXPECT_EQ(SslModeNamed("required").error().text(),
              "unknown database.sslMode \"required\" (disable, prefer, require, verify-ca or "
              "verify-full)");
}

TEST(ConnectTest, ASilentServerFailsAtTheConnectTimeout) {
    testing::SilentListener peer;
    // SQL Server is always reached on port 1433.
    auto sqlServerPeer = testing::SilentListener::OnPort(1433);
    for (Dialect d : {Dialect::MySQL, Dialect::Postgres, Dialect::SQLServer}) {
        // MySQL and Postgres can be pointed at the listener's own port; SQL Server needs the one
        // on its fixed port.
        auto& at = d == Dialect::SQLServer ? *sqlServerPeer : peer;
        ConnectParams p{d, at.host(), at.port(), "u", "p", "db"};
        p.connectTimeout = std::chrono::seconds(1);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(OpenSession(p)) << DialectName(d);
        const auto took = std::chrono::steady_clock::now() - start;
        // The lower bound shows that the client waited for the timeout and was not turned away at
        // once. The upper bound leaves 2 seconds of slack and stays far below the 30-second
        // statement timeout.
        EXPECT_GE(took, std::chrono::seconds(1)) << DialectName(d);
        EXPECT_LT(took, std::chrono::seconds(3)) << DialectName(d);
        // The connection was accepted, so the time was spent waiting for the server's first answer
        // and not on reaching the port.
        EXPECT_GE(at.Accepted(), 1U) << DialectName(d);
    }
}

}  // namespace
}  // namespace rowferry::sql
