// Tests on servers of their own: they change the test login's password and
// stop and start the servers.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <set>
#include <sstream>

#include "base/version.h"
#include "forward/database_target.h"
#include "http/endpoints/endpoints.h"
#include "sql/pool.h"
#include "sql/watchdog.h"
#include "support/eventually.h"
#include "support/private_servers.h"
#include "support/sql_servers.h"

namespace rowferry::forward {
namespace {

using http::endpoints::Answer;
using http::endpoints::ColumnsQuery;
using http::endpoints::Debug;
using http::endpoints::Failure;
using http::endpoints::GetTableColumns;

using rowferry::testing::PrivateServers;
using rowferry::testing::SqlServer;

// Holds @ ; / : a blank, both quotes and a backslash.
const std::string kHostilePassword = "p@;/: '\"\\x";

// Exercises connection pools while their servers change underneath: the login gets a new password,
// the server restarts, or its processes are frozen by signals. The tests then check which pool a
// lookup gives, how a write in progress ends, and that later writes succeed. Both servers are
// shared by the whole suite, so a test has to leave them usable: the password is put back, and a
// frozen server runs again when its guard object goes out of scope.
class PrivateServerTest : public ::testing::TestWithParam<SqlServer> {
  protected:
    static void SetUpTestSuite() { servers_ = new PrivateServers("mariadb postgres"); }
    static void TearDownTestSuite() {
        delete servers_;
        servers_ = nullptr;
    }
    // gtest builds a new fixture for each test, so the cache starts empty and the checks of its
    // size count only the test's own lookups.
    PoolCache pools;

    const SqlServer& server() const { return GetParam(); }

    records::GatewaySettings Settings() const { return servers_->SettingsOf(server()); }

    // The server of the test's database, stopped (SIGSTOP) while the object
    // lives: it keeps its connections and never answers. The server is the
    // recorded process, the processes of its group and their descendants
    // (PostgreSQL's backends lead groups of their own).
    class Stopped {
      public:
        explicit Stopped(pid_t pid) : pids_(Members(pid)) {
            // SIGSTOP cannot be caught or ignored. The sockets stay open, so a client sees silence
            // and not a closed connection.
            for (pid_t p : pids_) kill(p, SIGSTOP);
            // A signal is delivered asynchronously: wait until every one has stopped.
            rowferry::testing::WaitFor(
                [&] {
                    for (pid_t p : pids_) {
                        // These are the states of a process that is running, sleeping or waiting
                        // on a device; a stopped one shows T. A process that has ended gives an
                        // empty state and does not hold up the wait.
                        if (Stat(p).state == "R" || Stat(p).state == "S" || Stat(p).state == "D") {
                            return false;
                        }
                    }
                    return true;
                },
                "the server to stop");
        }
        // Runs also when a failed assertion leaves the test early. Without it the server would
        // stay frozen for the tests that follow.
        ~Stopped() {
            for (pid_t p : pids_) kill(p, SIGCONT);
        }

      private:
        struct Proc {
            std::string state;
            pid_t parent = 0, group = 0;
        };
        static Proc Stat(pid_t pid) {
            std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
            std::string stat;
            Proc p;
            // A process can end between the listing of /proc and this read. It then counts as
            // having no state, parent 0 and group 0.
            if (!std::getline(in, stat)) return p;
            // After "(comm) ": state, parent, process group.
            std::istringstream fields(stat.substr(stat.rfind(") ") + 2));
            // The command name may itself contain blanks and parentheses, so the text was cut
            // after the last ") ". For example "42 (a) b) S 1 40" gives state S, parent 1 and
            // group 40.
            fields >> p.state >> p.parent >> p.group;
            return p;
        }
        static std::set<pid_t> Members(pid_t root) {
            std::map<pid_t, Proc> all;
            for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
                const std::string name = entry.path().filename();
                // Only the entries of /proc whose names are all digits are processes.
                if (name.find_first_not_of("0123456789") != std::string::npos) continue;
                all[std::stoi(name)] = Stat(std::stoi(name));
            }
            std::set<pid_t> members{root};
            // The map runs in order of pid, and a child can have a lower pid than its parent, so
            // passes repeat until one adds nothing. With root 100, process 120 a child of 100 and
            // process 90 a child of 120, the first pass adds 120, the second adds 90 and the third
            // ends the loop.
            for (bool grew = true; grew;) {
                grew = false;
                for (const auto& [pid, p] : all) {
                    if (!members.count(pid) && (p.group == root || members.count(p.parent))) {
                        grew = members.insert(pid).second;
                    }
                }
            }
            return members;
        }
        std::set<pid_t> pids_;
    };
    pid_t ServerPid() const {
        return servers_->Pid(server().dialect == sql::Dialect::MySQL ? "mariadb" : "postgres");
    }

    // A pool of the test's database whose statements may run `statement`.
    std::shared_ptr<sql::Pool> PoolWith(std::chrono::seconds statement) const {
        // Opens a pool outside the cache, on a copy of the usual parameters, so the short timeouts
        // apply to this pool alone.
        sql::ConnectParams p = *ClientParams(Settings());
        p.connectTimeout = std::chrono::seconds(2);
        p.statementTimeout = statement;
        auto pool = sql::Pool::Open(p, std::make_shared<sql::StatementLog>());
        if (!pool) throw std::runtime_error(pool.error().text());
        return *pool;
    }

    // Takes the settings as an argument so that a test can log in with either the old or the new
    // password.
    static std::unique_ptr<soci::session> Connect(const records::GatewaySettings& s) {
        auto session = sql::OpenSession(*ClientParams(s));
        if (!session) throw std::runtime_error(session.error().text());
        return std::move(*session);
    }

    static PrivateServers* servers_;
};

PrivateServers* PrivateServerTest::servers_ = nullptr;

TEST_P(PrivateServerTest, APasswordWithSeparatorsAndQuotesConnectsAndGetsItsOwnPool) {
    const records::GatewaySettings before = Settings();
    auto first = pools.FindOrOpen(before);
    ASSERT_TRUE(first) << first.error().text();

    // The login's own password becomes the hostile one.
    records::GatewaySettings after = before;
    // In the statement below the single quote is doubled for both servers. The backslash is
    // doubled for MariaDB only, where it is an escape character in string literals; PostgreSQL's
    // standard strings take it as it is.
    after.Password = kHostilePassword;
    *Connect(before) << (server().dialect == sql::Dialect::MySQL
                             ? "SET PASSWORD = PASSWORD('p@;/: ''\"\\\\x')"
                             : "ALTER ROLE " + before.Username + " PASSWORD 'p@;/: ''\"\\x'");
    // Sends the password through JSON as well as through a login. The result is only stored for
    // now, because a failed assertion here would skip the statement that restores the password.
    auto answer = Debug(nlohmann::json{{"settings", after}}.dump());
    auto second = pools.FindOrOpen(after);
    records::GatewaySettings same = after;
    // The table is not part of what identifies a pool, so this lookup has to find the second pool
    // again.
    same.TableName = "other";
    auto third = pools.FindOrOpen(same);
    // Put the password back for the other tests before checking.
    *Connect(after) << (server().dialect == sql::Dialect::MySQL
                            ? "SET PASSWORD = PASSWORD('" + before.Password + "')"
                            : "ALTER ROLE " + before.Username + " PASSWORD '" + before.Password +
                                  "'");

    ASSERT_TRUE(std::holds_alternative<records::Message>(answer));
    EXPECT_EQ(std::get<records::Message>(answer).Message, "连接数据库成功");
    ASSERT_TRUE(second) << second.error().text();
    ASSERT_TRUE(third);
    EXPECT_NE(first->get(), second->get());
    EXPECT_EQ(second->get(), third->get());
    // Three lookups, two pools: one for each password.
    EXPECT_EQ(pools.size(), 2u);
}

TEST_P(PrivateServerTest, WritingResumesAfterADatabaseRestartWithoutANewPool) {
    const records::GatewaySettings s = Settings();
    *Connect(s) << "DROP TABLE IF EXISTS rf_restart";
    *Connect(s) << "CREATE TABLE rf_restart (id INT PRIMARY KEY, v VARCHAR(20))";
    auto pool = pools.FindOrOpen(s);
    ASSERT_TRUE(pool) << pool.error().text();
    // Insert returns an error or nothing, so false means success. This write also leaves the pool
    // with a connection that the restart will break.
    ASSERT_FALSE((*pool)->Insert("rf_restart", {{"id", 1}, {"v", "before"}}));

    servers_->Restart(server().dialect == sql::Dialect::MySQL ? "mariadb" : "postgres");
    // A started server may not accept logins yet. Waiting for one makes the insert below a test of
    // the pool's recovery and not of the server's start-up.
    rowferry::testing::WaitFor(
        [&] { return static_cast<bool>(sql::OpenSession(*ClientParams(s))); },
        "logins after the restart");

    auto again = pools.FindOrOpen(s);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->get(), pool->get());
    // The first write after the restart has to succeed, with no failed attempt visible to the
    // caller.
    EXPECT_FALSE((*pool)->Insert("rf_restart", {{"id", 2}, {"v", "after"}}));
    EXPECT_EQ(pools.size(), 1u);
    long long n = 0;
    *Connect(s) << "SELECT COUNT(*) FROM rf_restart", soci::into(n);
    EXPECT_EQ(n, 2);
}

TEST_P(PrivateServerTest, AWriteToAStoppedServerFailsAtItsStatementTimeoutAndWritingResumes) {
    const records::GatewaySettings s = Settings();
    *Connect(s) << "DROP TABLE IF EXISTS rf_silent";
    *Connect(s) << "CREATE TABLE rf_silent (id INT PRIMARY KEY)";
    auto pool = PoolWith(std::chrono::seconds(2));
    // Opens the connection while the server still answers, so the next insert waits for a
    // statement and not for a connect, whose limit is also 2 seconds.
    ASSERT_FALSE(pool->Insert("rf_silent", {{"id", 1}}));
    {
        // The inner block ends the freeze before the last insert, which needs a server that
        // answers.
        Stopped stopped(ServerPid());
        const auto start = std::chrono::steady_clock::now();
        auto err = pool->Insert("rf_silent", {{"id", 2}});
        const auto took = std::chrono::steady_clock::now() - start;
        ASSERT_TRUE(err);
        EXPECT_NE(err->text().find("(aborted after 2 s without an answer)"), std::string::npos)
            << err->text();
        EXPECT_GE(took, std::chrono::seconds(2));
        EXPECT_LT(took, std::chrono::seconds(5));
    }
    // The aborted connection was discarded: the next write opens a new one.
    EXPECT_FALSE(pool->Insert("rf_silent", {{"id", 3}}));
}

TEST_P(PrivateServerTest, AbortAllEndsEveryStatementInFlightAtOnce) {
    const records::GatewaySettings s = Settings();
    *Connect(s) << "DROP TABLE IF EXISTS rf_abort";
    *Connect(s) << "CREATE TABLE rf_abort (id INT PRIMARY KEY)";
    // A minute is far longer than the 2 seconds the test waits later, so the insert can end in
    // time only through AbortAll.
    auto pool = PoolWith(std::chrono::seconds(60));
    ASSERT_FALSE(pool->Insert("rf_abort", {{"id", 1}}));
    auto& dog = sql::Statements();
    Stopped stopped(ServerPid());
    auto write = std::async(std::launch::async, [&] {
        return pool->Insert("rf_abort", {{"id", 2}});
    });
    // AbortAll reaches only statements already in flight. Calling it before the insert is being
    // watched would leave that insert waiting for its own timeout.
    ASSERT_TRUE(rowferry::testing::Eventually([&] { return dog.Watched() == 1; }));
    dog.AbortAll();
    ASSERT_EQ(write.wait_for(std::chrono::seconds(2)), std::future_status::ready);
    auto err = write.get();
    ASSERT_TRUE(err);
    // The closing parenthesis matters: a statement that ran out of time says "(aborted after 2 s
    // ...", which this text does not match.
    EXPECT_NE(err->text().find(" (aborted)"), std::string::npos) << err->text();
}

INSTANTIATE_TEST_SUITE_P(Servers, PrivateServerTest,
                         ::testing::Values(rowferry::testing::kMariaDB,
                                           rowferry::testing::kPostgres),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace rowferry::forward
