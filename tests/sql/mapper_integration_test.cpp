/*
 * Runs the pool's inserts, upserts, lookups, updates and grouped writes against live MariaDB and
 * Postgres servers and checks what is stored afterwards. The tests prepare tables under fixed
 * names over a connection of their own, write through a pool that logs to a string stream, then
 * read back through the pool or directly from the server. Because of the fixed names, two runs at
 * once on the same database would disturb each other. Opened() counts connections over the pool's
 * whole life and Idle() those waiting for use; together they show whether a connection was reused,
 * kept or dropped.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include "forward/database_target.h"
#include "sql/pool.h"
#include "support/sql_servers.h"

namespace rowferry {
namespace {

using forward::GetOrmDB;
using sql::Json;
using sql::Row;
using testing::Exec;
using testing::Q;
using testing::SqlServer;

// The parameter is the server, so each TEST_P body runs once per server and branches on the
// dialect where the two differ. The write methods return an optional error, which is why
// ASSERT_FALSE on a call means that it succeeded.
class OrmTest : public ::testing::TestWithParam<SqlServer> {
  protected:
    const SqlServer& server() const { return GetParam(); }

    // The pool's statements are logged to the caller's stream, which therefore has to outlive the
    // pool. The tests declare the stream first, so it is destroyed last.
    std::shared_ptr<sql::Pool> OpenPool(std::ostream& log) {
        const records::GatewaySettings s = testing::SettingsOf(server());
        auto pool =
            sql::Pool::Open({server().dialect, s.Host, s.Port, s.Username, s.Password, s.DbName},
                            std::make_shared<sql::StatementLog>(log, false));
        // Throws because the ASSERT macros work just in functions that return void; the exception
        // fails the test all the same.
        if (!pool) throw std::runtime_error(pool.error().text());
        return *pool;
    }

    // A fresh table with an auto-numbered "id", a unique device column and a
    // column per kind of value.
    void CreateRowsTable(const std::string& table) {
        // A table left by an earlier run would bring old rows and an advanced id counter.
        Exec(server(), "DROP TABLE IF EXISTS " + Q(server(), table));
        const bool my = server().dialect == sql::Dialect::MySQL;
        // The unique dev column is what an upsert collides on; without that index Postgres would
        // refuse the ON CONFLICT clause. BOOLEAN is a small integer in MariaDB, so the tests
        // compare flag with 1 and 0.
        Exec(server(), "CREATE TABLE " + Q(server(), table) + " (id " +
                           (my ? "INT AUTO_INCREMENT PRIMARY KEY" : "SERIAL PRIMARY KEY") +
                           ", dev VARCHAR(64) UNIQUE, num DOUBLE PRECISION, cnt BIGINT,"
                           " txt VARCHAR(255), flag BOOLEAN, note VARCHAR(64), obj TEXT)");
    }

    Row Get(sql::Writer& db, const std::string& table, const std::string& dev) {
        std::optional<Row> row;
        // First reports a failure through its return value and a missing row through an empty
        // optional. Both throw here, so callers can use the row without a check.
        if (auto err = db.First(table, "dev", dev, row)) throw std::runtime_error(err->text());
        if (!row) throw std::runtime_error("no row for " + dev);
        return *row;
    }
};

TEST_P(OrmTest, InsertUpsertLookupAndUpdateKeepTheKindsOfValues) {
    const std::string t = "rf_kinds";
    CreateRowsTable(t);
    std::ostringstream log;
    auto db = OpenPool(log);

    // A nested value has no column type of its own here and is stored as JSON text in obj.
    const Json obj = {{"k", Json::array({1, "two"})}};
    ASSERT_FALSE(db->Insert(t, {{"dev", "a1"},
                                {"num", 12.5},
                                {"cnt", 7},
                                {"txt", "温度 'x' \"y\" :p0 \\"},
                                {"flag", true},
                                {"note", nullptr},
                                {"obj", obj}}));
    Row r = Get(*db, t, "a1");
    EXPECT_EQ(r["num"], 12.5);
    EXPECT_EQ(r["cnt"], 7);
    EXPECT_EQ(r["txt"], "温度 'x' \"y\" :p0 \\");
    // The flag was written as true and comes back as a number on both servers.
    EXPECT_EQ(r["flag"], 1);
    EXPECT_TRUE(r["note"].is_null());
    // Parsed before comparing, so the spacing of the stored text does not matter.
    EXPECT_EQ(Json::parse(r["obj"].get<std::string>()), obj);
    // Kept to show that the upsert changes the row in place: deleting and inserting it again would
    // give a new id.
    const Json id = r["id"];

    // A collision on the unique column updates the assignment columns only.
    ASSERT_FALSE(db->Upsert(t, {{"dev", "a1"}, {"num", 13.25}, {"txt", "new"}}, "dev",
                            {"dev", "num", "txt"}));
    r = Get(*db, t, "a1");
    EXPECT_EQ(r["id"], id);
    EXPECT_EQ(r["num"], 13.25);
    EXPECT_EQ(r["txt"], "new");
    // cnt was not part of the upsert and keeps its first value.
    EXPECT_EQ(r["cnt"], 7);
    // No row has this dev yet, so the same call now inserts, which makes two rows.
    ASSERT_FALSE(db->Upsert(t, {{"dev", "a2"}, {"flag", false}}, "dev", {"dev", "flag"}));
    EXPECT_EQ(Get(*db, t, "a2")["flag"], 0);
    EXPECT_EQ(testing::Count(server(), Q(server(), t)), 2);
    // A fraction and a comparison with it.
    ASSERT_FALSE(db->UpdateById(t, id, {{"num", 13.1}}));
    // 13.1 has no exact binary form, so equality holds just if the same double comes back.
    EXPECT_EQ(Get(*db, t, "a1")["num"], 13.1);
    // Puts back 13.25, which the check after the next update expects to find untouched.
    ASSERT_FALSE(db->UpdateById(t, id, {{"num", 13.25}}));

    // The row carries its own id, which must be left out of SET, and a null, which must clear cnt
    // and not be skipped.
    ASSERT_FALSE(
        db->UpdateById(t, id, {{"id", id}, {"txt", "upd"}, {"flag", false}, {"cnt", nullptr}}));
    r = Get(*db, t, "a1");
    EXPECT_EQ(r["txt"], "upd");
    EXPECT_EQ(r["flag"], 0);
    EXPECT_TRUE(r["cnt"].is_null());
    EXPECT_EQ(r["num"], 13.25);

    // A fraction reaches a text column in its shortest form.
    ASSERT_FALSE(db->Insert(t, {{"dev", "a3"}, {"num", 0.1}, {"txt", 0.1}}));
    r = Get(*db, t, "a3");
    EXPECT_EQ(r["num"], 0.1);
    EXPECT_EQ(r["txt"], "0.1");

    // A missing row is no error for the caller: First succeeds and leaves the optional empty. It
    // is the log that records it as one.
    std::optional<Row> none;
    ASSERT_FALSE(db->First(t, "dev", "absent", none));
    EXPECT_FALSE(none);

    // Every statement is in the log, the lookup without a row as an error.
    const std::string text = log.str();
    EXPECT_EQ(text.find('\r'), std::string::npos) << text;
    EXPECT_NE(text.find("[rows:1] INSERT INTO"), std::string::npos) << text;
    EXPECT_NE(text.find("error: record not found"), std::string::npos) << text;
}

TEST_P(OrmTest, AFailedStatementIsReportedAndLogged) {
    std::ostringstream log;
    auto db = OpenPool(log);
    // The table does not exist, so the refusal comes from the server and has to reach both the
    // caller and the log.
    auto err = db->Insert("rf_no_such_table", {{"a", 1}});
    ASSERT_TRUE(err);
    EXPECT_NE(log.str().find("error: "), std::string::npos);
    EXPECT_NE(log.str().find("rf_no_such_table"), std::string::npos);
    // The connection is still good and serves the next statement.
    CreateRowsTable("rf_after_error");
    EXPECT_FALSE(db->Insert("rf_after_error", {{"dev", "x"}}));
    // Still the first connection: a refused statement must not cost the pool its connection.
    EXPECT_EQ(db->Opened(), 1u);
}

TEST_P(OrmTest, HostileIdentifiersAreOneLiteralName) {
    // The names hold the quote characters of the dialects and a complete DROP statement. If
    // quoting let one end early, the rest could run as SQL and remove the victim table.
    const std::string hostile = "t`\"[x]; DROP TABLE victim; --";
    const std::string column = "c`\"[x]; DROP TABLE victim; --";
    Exec(server(), "DROP TABLE IF EXISTS victim");
    Exec(server(), "CREATE TABLE victim (id INT)");
    Exec(server(), "DROP TABLE IF EXISTS " + Q(server(), hostile));
    // The table needs an id column because First orders by it and UpdateById selects by it.
    Exec(server(), "CREATE TABLE " + Q(server(), hostile) + " (id INT PRIMARY KEY, " +
                       Q(server(), column) + " VARCHAR(64) UNIQUE, v VARCHAR(64))");
    std::ostringstream log;
    auto db = OpenPool(log);

    ASSERT_FALSE(db->Insert(hostile, {{"id", 1}, {column, "k"}, {"v", "one"}}));
    // The hostile column is also the conflict key here, so it passes through the upsert's own
    // clause as well as the column list.
    ASSERT_FALSE(db->Upsert(hostile, {{"id", 1}, {column, "k"}, {"v", "two"}}, column, {"v"}));
    std::optional<Row> row;
    ASSERT_FALSE(db->First(hostile, column, "k", row));
    ASSERT_TRUE(row);
    EXPECT_EQ((*row)["v"], "two");
    ASSERT_FALSE(db->UpdateById(hostile, 1, {{column, "k2"}}));
    EXPECT_EQ(
        testing::Count(server(), Q(server(), hostile) + " WHERE " + Q(server(), column) + "='k2'"),
        1);
    // The count needs the victim table to exist, so a result of 0 shows that it was not dropped.
    EXPECT_EQ(testing::Count(server(), "victim"), 0);
}

TEST_P(OrmTest, ColonsAndSingleQuotesInIdentifiersWorkOnlyWherePossible) {
    // The names contain text shaped like the generated placeholders :p0 and :p1, and a single
    // quote that would open a literal.
    const std::string table = "t:p0 'x";
    const std::string column = "c:p1 'y";
    Exec(server(), "DROP TABLE IF EXISTS rf_colon");
    Exec(server(), "CREATE TABLE rf_colon (id INT)");
    std::ostringstream log;
    auto db = OpenPool(log);
    if (server().dialect == sql::Dialect::Postgres) {
        Exec(server(), "DROP TABLE IF EXISTS " + Q(server(), table));
        Exec(server(),
             "CREATE TABLE " + Q(server(), table) + " (id INT, " + Q(server(), column) + " TEXT)");
        // The value is bound as a parameter, so the DROP in it is stored as plain text.
        ASSERT_FALSE(db->Insert(table, {{"id", 1}, {column, "`; DROP TABLE rf_colon; --"}}));
        EXPECT_EQ(testing::Count(server(), Q(server(), table)), 1);
    } else {
        // MySQL's client would read them as a parameter or a literal.
        auto err = db->Insert(table, {{"id", 1}, {column, "`; DROP TABLE rf_colon; --"}});
        ASSERT_TRUE(err);
        EXPECT_NE(err->text().find("cannot use"), std::string::npos);
        EXPECT_NE(log.str().find("cannot use"), std::string::npos);
        // A quote in the column name alone is enough for a refusal, even if the table's name is
        // harmless.
        EXPECT_TRUE(db->Insert("rf_colon", {{"i'd", 1}}));
        std::optional<Row> row;
        // The table has no such column, so the "cannot use" text shows that the name was refused
        // before the server could complain about it.
        auto lookup = db->First("rf_colon", "a:b", 1, row);
        ASSERT_TRUE(lookup);
        EXPECT_NE(lookup->text().find("cannot use"), std::string::npos);
    }
    EXPECT_EQ(testing::Count(server(), "rf_colon"), 0);
}

// Apply writes a group in one transaction: rows of the same columns share
// multi-row statements, an upsert group may hit one row twice, and a group with
// one bad row writes nothing.
TEST_P(OrmTest, ApplyWritesAGroupInOneTransactionOrNothing) {
    const std::string t = "rf_group";
    CreateRowsTable(t);
    std::ostringstream log;
    auto db = OpenPool(log);
    const std::string dev = "dev";
    // The columns an upsert overwrites. The changes hold pointers to this list and to the key's
    // name, so both must live until Apply returns.
    const std::vector<std::string> assign = {"dev", "cnt", "txt"};

    // 1,200 inserts of two shapes, then upserts that hit the same rows again.
    std::vector<Row> rows;
    for (int i = 0; i < 1200; ++i) {
        Row r{{"dev", "d" + std::to_string(i)}, {"cnt", i}};
        // Rows 599 and 1199 get a third column, which breaks the run of equal shapes and forces a
        // new statement before and after them.
        if (i % 600 == 599) r["txt"] = "other shape";
        rows.push_back(r);
    }
    std::vector<sql::Change> inserts;
    // A change points at its row and does not own it. The vector is filled in a loop of its own
    // first, since growing it later would move the rows and leave the pointers dangling.
    for (const auto& r : rows) inserts.push_back({&r});
    ASSERT_FALSE(db->Apply(t, inserts));
    EXPECT_EQ(testing::Count(server(), t), 1200);
    // 0-499 | 500-598 | 599 | 600-1099 | 1100-1198 | 1199: six statements.
    const std::string text = log.str();
    size_t statements = 0;
    for (size_t at = text.find("INSERT INTO"); at != std::string::npos;
         at = text.find("INSERT INTO", at + 1)) {
        ++statements;
    }
    // A statement takes at most 500 rows of one shape, so each run of 599 equal rows is split into
    // 500 and 99, followed by the single odd row: three statements, twice.
    EXPECT_EQ(statements, 6u);
    EXPECT_NE(text.find("[rows:500] INSERT INTO"), std::string::npos);

    // d1 comes twice and the later values, -3 and "c", must win. Postgres refuses an upsert
    // statement that would update the same row a second time, so the two cannot both go into one
    // statement there.
    const std::vector<Row> again = {{{"dev", "d1"}, {"cnt", -1}, {"txt", "a"}},
                                    {{"dev", "d2"}, {"cnt", -2}, {"txt", "b"}},
                                    {{"dev", "d1"}, {"cnt", -3}, {"txt", "c"}},
                                    {{"dev", "new"}, {"cnt", -4}, {"txt", "d"}}};
    std::vector<sql::Change> upserts;
    for (const auto& r : again) upserts.push_back({&r, &dev, &assign});
    ASSERT_FALSE(db->Apply(t, upserts));
    EXPECT_EQ(Get(*db, t, "d1")["cnt"], -3);
    EXPECT_EQ(Get(*db, t, "d1")["txt"], "c");
    EXPECT_EQ(Get(*db, t, "d2")["cnt"], -2);
    EXPECT_EQ(Get(*db, t, "new")["cnt"], -4);
    // Three of the four upserts hit existing rows; just "new" adds one to the 1200.
    EXPECT_EQ(testing::Count(server(), t), 1201);

    // A duplicate key in the middle: the whole group is rolled back.
    const std::vector<Row> bad = {{{"dev", "x1"}}, {{"dev", "d5"}}, {{"dev", "x2"}}};
    std::vector<sql::Change> failing;
    for (const auto& r : bad) failing.push_back({&r});
    auto err = db->Apply(t, failing);
    ASSERT_TRUE(err);
    // The server answered and refused the data; this flag must not make it look like a lost
    // connection.
    EXPECT_FALSE(err->unreachable) << err->text();
    EXPECT_EQ(testing::Count(server(), t), 1201);
    // The connection is still good.
    ASSERT_FALSE(db->Apply(t, std::span(failing).first(1)));
    EXPECT_EQ(testing::Count(server(), t), 1202);
    EXPECT_EQ(db->Opened(), 1u);
}

TEST_P(OrmTest, ThePoolGrowsWithConcurrentWritersAndKeepsAnIdleConnectionPerUser) {
    const std::string t = "rf_grow";
    CreateRowsTable(t);
    std::ostringstream log;
    auto db = OpenPool(log);
    // A session outside the pool, so the lock does not take up a pooled connection or change its
    // counts.
    auto admin = testing::Connect(server());
    const bool my = server().dialect == sql::Dialect::MySQL;
    constexpr int kWriters = 4;
    // Counts the rows of earlier rounds, so that each round writes new dev values and does not
    // collide on the unique column.
    int rows = 0;

    // A lock on the table holds every writer inside its statement, each on a
    // connection of its own; returns how many connections were opened.
    auto writeAtOnce = [&] {
        const size_t before = db->Opened();
        const size_t idle = db->Idle();
        // MySQL holds a table lock for the session until UNLOCK TABLES. Postgres holds it until
        // its transaction ends, hence the begin here and the commit below.
        if (my) {
            *admin << "LOCK TABLES rf_grow WRITE";
        } else {
            admin->begin();
            *admin << "LOCK TABLE rf_grow IN ACCESS EXCLUSIVE MODE";
        }
        // Sized before the threads start: each writes its own element, and the vector never moves
        // under them.
        std::vector<sql::WriteStatus> results(kWriters);
        {
            // The threads are joined at the end of this block, so the lock has to be released
            // inside it. Released later, the join would wait for writers that are themselves
            // waiting for the lock.
            std::vector<std::jthread> writers;
            for (int i = 0; i < kWriters; ++i) {
                // i and n are copied because the loop variable changes while the threads run.
                writers.emplace_back([&, i, n = rows + i] {
                    results[i] = db->Insert(t, {{"dev", "w" + std::to_string(n)}});
                });
            }
            // Idle connections are taken before new ones are opened. In the first round one is
            // idle, so the wait ends when three more have been opened: 3 + 1 = 4.
            testing::WaitFor([&] { return db->Opened() - before + idle == kWriters; },
                             "a connection per writer");
            if (my) {
                *admin << "UNLOCK TABLES";
            } else {
                admin->commit();
            }
        }
        rows += kWriters;
        for (const auto& r : results) EXPECT_FALSE(r) << r->text();
        return db->Opened() - before;
    };

    // Without users the pool keeps two idle connections.
    EXPECT_EQ(writeAtOnce(), static_cast<size_t>(kWriters - 1));
    EXPECT_EQ(db->Idle(), sql::Pool::kMinIdle);

    // With a user per writer, it keeps one each: the next round opens none.
    std::vector<std::shared_ptr<void>> users;
    // Use returns a handle that registers a user for as long as it is held; the pool keeps an idle
    // connection for each.
    for (int i = 0; i < kWriters; ++i) users.push_back(db->Use());
    // Starts from the two idle connections left by the first round and has to open more; now the
    // pool keeps all four.
    writeAtOnce();
    EXPECT_EQ(db->Idle(), static_cast<size_t>(kWriters));
    EXPECT_EQ(writeAtOnce(), 0u);
    EXPECT_EQ(db->Idle(), static_cast<size_t>(kWriters));

    // Users that leave take their idle connections with them.
    users.clear();
    EXPECT_EQ(db->Idle(), sql::Pool::kMinIdle);
    // Three rounds of four writers: none of the writes held up by the lock was lost.
    EXPECT_EQ(testing::Count(server(), t), rows);
}

TEST_P(OrmTest, ValuesFollowTheTypesOfTheirColumnsAlsoAfterTheTableChanges) {
    const bool my = server().dialect == sql::Dialect::MySQL;
    Exec(server(), "DROP TABLE IF EXISTS rf_types");
    Exec(server(), "CREATE TABLE rf_types (k VARCHAR(8), i INTEGER, b BIGINT, t VARCHAR(32))");
    std::ostringstream log;
    auto db = OpenPool(log);
    // Reads the row over a separate connection as one text, so the check sees what the server
    // stored and not how the pool converts it back.
    auto row = [&](const std::string& k) {
        return testing::One(server(),
                            "SELECT CONCAT_WS('|', i, b, t) FROM rf_types WHERE k = '" + k + "'");
    };
    // One value for two column types: the integer column must receive 21 and the text column
    // "21.0".
    const Json whole = Json::parse("21.0");
    ASSERT_FALSE(db->Insert(
        "rf_types",
        {{"k", "a"}, {"i", whole}, {"b", Json::parse("9007199254740993")}, {"t", whole}}));
    EXPECT_EQ(row("a"), "21|9007199254740993|21.0");

    // A fraction for the integer column is refused, with the database's error
    // or, for MySQL, which would round it, the writer's.
    auto err = db->Insert("rf_types", {{"k", "b"}, {"i", Json::parse("21.5")}});
    ASSERT_TRUE(err);
    EXPECT_FALSE(err->unreachable);
    // The Postgres error names the column's type, integer; for MySQL the text is the one Bind
    // produces before anything is sent.
    EXPECT_NE(err->text().find(my ? "holds whole numbers, not 21.5" : "integer"), std::string::npos)
        << err->text();

    // The text column becomes an integer column: after one refused row, the
    // types are read again.
    Exec(server(), "DELETE FROM rf_types");
    Exec(server(), my ? "ALTER TABLE rf_types MODIFY t INTEGER"
                      : "ALTER TABLE rf_types ALTER COLUMN t TYPE INTEGER USING 0");
    // The pool may still take t for a text column and send "21.0". A server may refuse that or
    // convert it, so both outcomes are accepted, as long as a refusal does not count as a lost
    // connection.
    auto first = db->Insert("rf_types", {{"k", "c"}, {"t", whole}});
    if (first) {
        EXPECT_FALSE(first->unreachable) << first->text();
    }
    // By now the types must have been read again: 21.0 is sent as the integer 21 and has to
    // succeed.
    ASSERT_FALSE(db->Insert("rf_types", {{"k", "d"}, {"t", whole}}));
    EXPECT_EQ(row("d"), "21");
}

TEST_P(OrmTest, GetOrmDBTestsTheDatabaseOnOpen) {
    records::GatewaySettings s = testing::SettingsOf(server());
    auto pool = GetOrmDB(s);
    ASSERT_TRUE(pool) << pool.error().text();
    ASSERT_TRUE(*pool);
    // Opening has already made a connection and put it back as idle, so wrong settings show here
    // and not at the first write.
    EXPECT_EQ((*pool)->Opened(), 1u);
    EXPECT_EQ((*pool)->Idle(), 1u);

    // With just the password changed, the second call must fail at once and carry an error text.
    s.Password += "-wrong";
    auto refused = GetOrmDB(s);
    ASSERT_FALSE(refused);
    EXPECT_FALSE(refused.error().text().empty());
}

// The server's name becomes part of the test's name, so a failure shows which database it came
// from.
INSTANTIATE_TEST_SUITE_P(Servers, OrmTest, ::testing::Values(testing::kMariaDB, testing::kPostgres),
                         [](const auto& info) { return info.param.name; });

// A COMMIT refused by the server (a deferred constraint is checked only then)
// leaves its connection out of the pool: the next write opens a new one.
TEST(OrmCommitTest, AConnectionWhoseCommitFailedIsNotUsedAgain) {
    // Postgres alone, because the test depends on a unique constraint that is deferred to COMMIT,
    // which MariaDB does not offer.
    const SqlServer& pg = testing::kPostgres;
    Exec(pg, "DROP TABLE IF EXISTS rf_deferred");
    Exec(pg,
         "CREATE TABLE rf_deferred (dev VARCHAR(64), "
         "CONSTRAINT rf_deferred_dev UNIQUE (dev) DEFERRABLE INITIALLY DEFERRED)");
    const records::GatewaySettings s = testing::SettingsOf(pg);
    std::ostringstream log;
    auto pool = sql::Pool::Open({pg.dialect, s.Host, s.Port, s.Username, s.Password, s.DbName},
                                std::make_shared<sql::StatementLog>(log, false));
    ASSERT_TRUE(pool) << pool.error().text();
    auto db = *pool;
    ASSERT_FALSE(db->Insert("rf_deferred", {{"dev", "a"}}));
    ASSERT_EQ(db->Opened(), 1u);
    ASSERT_EQ(db->Idle(), 1u);

    const Row twice = {{"dev", "b"}};
    // Two null pointers, for the key and the assignment list, make this a plain insert.
    const sql::Change change{&twice, nullptr, nullptr};
    // Both changes point to the same row. The deferred constraint lets the duplicate through at
    // the INSERT, so the error first appears at COMMIT.
    const std::vector<sql::Change> changes = {change, change};
    auto failed = db->Apply("rf_deferred", changes);
    ASSERT_TRUE(failed);
    EXPECT_NE(failed->text().find("rf_deferred_dev"), std::string::npos) << failed->text();
    // The connection was neither returned to the pool nor replaced yet; a new one is opened just
    // when the next write needs it.
    EXPECT_EQ(db->Idle(), 0u);

    ASSERT_FALSE(db->Insert("rf_deferred", {{"dev", "c"}}));
    EXPECT_EQ(db->Opened(), 2u);
    // The rows "a" and "c": nothing of the group with the two "b" rows was kept.
    EXPECT_EQ(testing::Count(pg, "rf_deferred"), 2);
}

}  // namespace
}  // namespace rowferry
