#pragma once
// The MariaDB and PostgreSQL servers of the test run, as gateway settings and
// as a plain connection for preparing and checking tables.

#include <soci/soci.h>

#include <chrono>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>

#include "records/gateway_record.h"
#include "sql/connect.h"
#include "support/services.h"

namespace rowferry::testing {

struct SqlServer {
    std::string name;    // names the parameterised tests
    std::string driver;  // "driverName" of a gateway record
    std::string env;     // prefix of the env file's names
    sql::Dialect dialect;
};

inline void PrintTo(const SqlServer& s, std::ostream* os) {
    *os << s.name;
}

inline const SqlServer kMariaDB{"MariaDB", "mysql", "MARIADB", sql::Dialect::MySQL};
inline const SqlServer kPostgres{"PostgreSQL", "postgres", "POSTGRES", sql::Dialect::Postgres};

inline records::GatewaySettings SettingsOf(const SqlServer& s) {
    records::GatewaySettings out;
    out.DriverName = s.driver;
    out.Host = Service("SERVICES_HOST");
    out.Port = ServicePort(s.env + "_PORT");
    out.Username = Service(s.env + "_USER");
    out.Password = Service(s.env + "_PASSWORD");
    out.DbName = Service(s.env + "_DB");
    return out;
}

// A plain connection as the test user.
inline std::unique_ptr<soci::session> Connect(const SqlServer& s) {
    const records::GatewaySettings st = SettingsOf(s);
    auto session =
        sql::OpenSession({s.dialect, st.Host, st.Port, st.Username, st.Password, st.DbName});
    if (!session) throw std::runtime_error(session.error().text());
    return std::move(*session);
}

inline void Exec(const SqlServer& s, const std::string& sql) {
    *Connect(s) << sql;
}

inline long long Count(const SqlServer& s, const std::string& from) {
    long long n = 0;
    *Connect(s) << "SELECT COUNT(*) FROM " + from, soci::into(n);
    return n;
}

// The first column of the first row of `sql` as text; "NULL" for a null.
inline std::string One(const SqlServer& s, const std::string& sql) {
    soci::indicator ind = soci::i_ok;
    std::string out;
    *Connect(s) << sql, soci::into(out, ind);
    return ind == soci::i_ok ? out : "NULL";
}

// Polls `done` every 20 milliseconds for at most 60 seconds.
template <typename F>
void WaitFor(F done, const std::string& what) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            throw std::runtime_error("timed out waiting for " + what);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

inline std::string Q(const SqlServer& s, const std::string& name) {
    return sql::QuoteIdent(s.dialect, name);
}

}  // namespace rowferry::testing
