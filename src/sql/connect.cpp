#include "sql/connect.h"

#include <soci/soci.h>

#include "sql/client.h"

namespace rowferry::sql {

namespace {

// A value in single quotes with backslash escapes: the syntax of libpq
// conninfo and of the MySQL client's connection string alike.
std::string SingleQuoted(const std::string& v) {
    std::string out = "'";
    for (char c : v) {
        if (c == '\\' || c == '\'') out += '\\';
        out += c;
    }
    return out + "'";
}

// An ODBC attribute value in braces, a closing brace doubled.
std::string Braced(const std::string& v) {
    std::string out = "{";
    for (char c : v) {
        out += c;
        if (c == '}') out += c;
    }
    return out + "}";
}

// The SOCI backend, whose client module is loaded on first use.
std::string BackendName(Dialect d) {
    switch (d) {
        case Dialect::MySQL:
            return "mysql";
        case Dialect::Postgres:
            return "postgresql";
        case Dialect::SQLServer:
            break;
    }
    return "odbc";
}

}  // namespace

std::string ConnectString(const ConnectParams& p) {
    const std::string port = std::to_string(p.port);
    const std::string connect = std::to_string(p.connectTimeout.count());
    const std::string statement = std::to_string(p.statementTimeout.count());
    switch (p.dialect) {
        case Dialect::MySQL:
            return "host=" + SingleQuoted(p.host) + " port=" + port +
                   " user=" + SingleQuoted(p.user) + " password=" + SingleQuoted(p.password) +
                   " db=" + SingleQuoted(p.database) + " charset=utf8 connect_timeout=" + connect +
                   " read_timeout=" + statement + " write_timeout=" + statement;
        case Dialect::Postgres:
            return "host=" + SingleQuoted(p.host) + " port=" + port +
                   " user=" + SingleQuoted(p.user) + " password=" + SingleQuoted(p.password) +
                   " dbname=" + SingleQuoted(p.database) +
                   " sslmode=disable connect_timeout=" + connect +
                   " options='-c statement_timeout=" +
                   std::to_string(p.statementTimeout.count() * 1000) + "'";
        case Dialect::SQLServer:
            break;
    }
    // FreeTDS reaches the server's usual port only when told: without PORT it
    // asks the instance browser instead.
    return "DRIVER={FreeTDS};SERVER=" + Braced(p.host) + ";PORT=1433;UID=" + Braced(p.user) +
           ";PWD=" + Braced(p.password) + ";DATABASE=" + Braced(p.database) + ";";
}

base::Result<std::unique_ptr<soci::session>> OpenSession(const ConnectParams& p) {
    auto client = sql::LoadClient(BackendName(p.dialect));
    if (!client) return client.error();
    try {
        auto session = std::make_unique<soci::session>(*(*client)->factory, ConnectString(p));
        return session;
    } catch (const std::exception& e) {
        return base::Error{e.what()};
    }
}

}  // namespace rowferry::sql
