// TLS to databases: MariaDB and PostgreSQL servers of this test that take TLS
// connections only, with a certificate for "localhost" from a CA made for the
// run, and the shared servers, which offer no TLS.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "sql/connect.h"
#include "support/private_servers.h"
#include "support/sql_servers.h"

namespace rowferry {
namespace {

using sql::SslMode;
using testing::SqlServer;

// Whether `session`'s connection is encrypted, as its server sees it.
bool Encrypted(soci::session& session, sql::Dialect d) {
    // SOCI throws when it fetches a NULL into a variable that has no indicator; with one, a NULL
    // simply counts as not encrypted.
    std::string value;
    soci::indicator ind = soci::i_ok;
    if (d == sql::Dialect::MySQL) {
        std::string name;
        // The server answers with a name and a value. The name is fetched only to reach the second
        // column, which is empty on a plain connection.
        session << "SHOW STATUS LIKE 'Ssl_cipher'", soci::into(name), soci::into(value, ind);
    } else {
        // The view has a row for each server process, so the condition picks this session's own.
        // The CASE turns the boolean into text, which lets both dialects share the test for a
        // non-empty value.
        session << "SELECT CASE WHEN ssl THEN 'yes' ELSE '' END FROM pg_stat_ssl "
                   "WHERE pid = pg_backend_pid()",
            soci::into(value, ind);
    }
    return ind == soci::i_ok && !value.empty();
}

class TlsTest : public ::testing::TestWithParam<SqlServer> {
  protected:
    // Runs once for the suite, so the tests of both databases share one set of servers, and
    // GetParam() picks the one to use.
    static void SetUpTestSuite() {
        servers_ = new testing::PrivateServers("mariadb postgres", true);
    }
    static void TearDownTestSuite() {
        delete servers_;
        servers_ = nullptr;
    }

    // The host comes from the caller and not from the server's settings, because the name used to
    // connect decides whether the certificate for "localhost" matches.
    sql::ConnectParams Params(const std::string& host, SslMode mode, const std::string& ca) const {
        const records::GatewaySettings s = servers_->SettingsOf(GetParam());
        sql::ConnectParams p{GetParam().dialect, host, s.Port, s.Username, s.Password, s.DbName};
        p.connectTimeout = std::chrono::seconds(5);
        p.tls = {mode, ca};
        return p;
    }

    static testing::PrivateServers* servers_;
};

testing::PrivateServers* TlsTest::servers_ = nullptr;

TEST_P(TlsTest, EachModeAgainstAServerThatRequiresTls) {
    const std::string ca = servers_->Get("TLS_CA");
    const std::string otherCa = servers_->Get("TLS_OTHER_CA");
    const bool my = GetParam().dialect == sql::Dialect::MySQL;
    const struct {
        const char* name;
        std::string host;
        SslMode mode;
        std::string ca;
        std::string error;  // a part of the client's error; empty: connects over TLS
    } cases[] = {
        {"the default", "localhost", SslMode::Prefer, "", ""},
        {"require", "127.0.0.1", SslMode::Require, "", ""},
        {"verify-ca, any name", "127.0.0.1", SslMode::VerifyCa, ca, ""},
        {"verify-full", "localhost", SslMode::VerifyFull, ca, ""},
        {"verify-full, another CA", "localhost", SslMode::VerifyFull, otherCa,
         my ? "self-signed certificate in certificate chain (server at localhost:"
            : "certificate verify failed"},
        {"verify-full, another name", "127.0.0.1", SslMode::VerifyFull, ca,
         my ? "Validation of SSL server certificate failed (server at 127.0.0.1:"
            : "does not match host name \"127.0.0.1\""},
        {"verify-full, the system's CAs", "localhost", SslMode::VerifyFull, "",
         my ? "certificate" : "certificate verify failed"},
        {"disable", "127.0.0.1", SslMode::Disable, "",
         my ? "Access denied for user" : "no pg_hba.conf entry for host \"127.0.0.1\""},
    };
    for (const auto& c : cases) {
        auto session = sql::OpenSession(Params(c.host, c.mode, c.ca));
        if (c.error.empty()) {
            // Has to stop the test on failure, as the next line uses the session.
            ASSERT_TRUE(session) << c.name << ": " << session.error().text();
            // Connecting is not proof enough: Prefer may also end in plain text, so the server is
            // asked.
            EXPECT_TRUE(Encrypted(**session, GetParam().dialect)) << c.name;
        } else {
            ASSERT_FALSE(session) << c.name;
            EXPECT_NE(session.error().text().find(c.error), std::string::npos)
                << c.name << ": " << session.error().text();
        }
    }
}

// The parameter's name becomes part of the test's name, so it must be unique and made of
// characters that GoogleTest accepts there.
INSTANTIATE_TEST_SUITE_P(Servers, TlsTest, ::testing::Values(testing::kMariaDB, testing::kPostgres),
                         [](const auto& info) { return info.param.name; });

// The shared servers offer no TLS: the default connects in plain text, a mode
// that requires TLS never does.
class PlainServerTest : public ::testing::TestWithParam<SqlServer> {};

TEST_P(PlainServerTest, OnlyTheDefaultFallsBackToPlainText) {
    const records::GatewaySettings s = testing::SettingsOf(GetParam());
    sql::ConnectParams p{GetParam().dialect, s.Host, s.Port, s.Username, s.Password, s.DbName};
    // No TLS settings have been given yet, so this connects with the defaults of ConnectParams.
    auto plain = sql::OpenSession(p);
    ASSERT_TRUE(plain) << plain.error().text();
    EXPECT_FALSE(Encrypted(**plain, GetParam().dialect));

    const bool my = GetParam().dialect == sql::Dialect::MySQL;
    for (SslMode mode : {SslMode::Require, SslMode::VerifyCa}) {
        p.tls = {mode, sql::kSystemCaBundle};
        auto refused = sql::OpenSession(p);
        ASSERT_FALSE(refused) << sql::SslModeName(mode);
        const std::string at = s.Host + (my ? ":" : "\", port ") + std::to_string(s.Port);
        EXPECT_NE(refused.error().text().find(
                      my ? "TLS is required (database.sslMode), but the server at " + at +
                               " does not offer it"
                         : "connection to server at \"" + at +
                               " failed: server does not support SSL, but SSL was required"),
                  std::string::npos)
            << sql::SslModeName(mode) << ": " << refused.error().text();
    }
}

INSTANTIATE_TEST_SUITE_P(Servers, PlainServerTest,
                         ::testing::Values(testing::kMariaDB, testing::kPostgres),
                         [](const auto& info) { return info.param.name; });

// LOAD DATA LOCAL INFILE would let a server read the client's files: the
// client refuses it on every MySQL connection.
TEST(MySqlClient, LocalInfileIsOff) {
    testing::Exec(testing::kMariaDB, "DROP TABLE IF EXISTS rf_infile");
    testing::Exec(testing::kMariaDB, "CREATE TABLE rf_infile (line TEXT)");
    // The server itself must allow the statement. Otherwise its own refusal would let the test
    // pass without showing anything about the client.
    EXPECT_EQ(testing::One(testing::kMariaDB, "SELECT @@local_infile"), "1");
    auto session = testing::Connect(testing::kMariaDB);
    try {
        *session << "LOAD DATA LOCAL INFILE '/etc/hostname' INTO TABLE rf_infile";
        // Reached only if the statement did not throw. The failure is recorded without leaving the
        // test, so the rows are still counted below.
        ADD_FAILURE() << "the file was read";
    } catch (const soci::soci_error& e) {
        // The text is checked so that another error, such as a missing table, is not taken for the
        // refusal.
        EXPECT_NE(std::string(e.what()).find("not allowed"), std::string::npos) << e.what();
    }
    EXPECT_EQ(testing::Count(testing::kMariaDB, "rf_infile"), 0);
}

}  // namespace
}  // namespace rowferry
