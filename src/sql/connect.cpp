#include "sql/connect.h"

#include <soci/soci.h>

#include "sql/backend.h"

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

// The client's time-out settings, each as " keyword=value".
std::string Timeouts(const ConnectParams& p) {
    std::string out;
    for (const auto& s : TimeoutSettings(p.dialect, p.connectTimeout, p.statementTimeout)) {
        out += " " + s.keyword + "=" + s.value;
    }
    return out;
}

}  // namespace

std::string ConnectString(const ConnectParams& p) {
    const std::string port = std::to_string(p.port);
    switch (p.dialect) {
        case Dialect::MySQL:
            return "host=" + SingleQuoted(p.host) + " port=" + port +
                   " user=" + SingleQuoted(p.user) + " password=" + SingleQuoted(p.password) +
                   " db=" + SingleQuoted(p.database) + " charset=utf8" + Timeouts(p);
        case Dialect::Postgres:
            return "host=" + SingleQuoted(p.host) + " port=" + port +
                   " user=" + SingleQuoted(p.user) + " password=" + SingleQuoted(p.password) +
                   " dbname=" + SingleQuoted(p.database) + " sslmode=disable" + Timeouts(p);
        case Dialect::SQLServer:
            break;
    }
    // FreeTDS reaches the server's usual port only when told: without PORT it
    // asks the instance browser instead.
    return "DRIVER={FreeTDS};SERVER=" + Braced(p.host) + ";PORT=1433;UID=" + Braced(p.user) +
           ";PWD=" + Braced(p.password) + ";DATABASE=" + Braced(p.database) + ";";
}

base::Status OpenSession(soci::session& session, Dialect d, const std::string& connectString) {
    auto backend = Backend(d);
    if (!backend) return backend.error();
    try {
        session.open(**backend, connectString);
    } catch (const std::exception& e) {
        return base::Error{e.what()};
    }
    return std::nullopt;
}

base::Result<std::unique_ptr<soci::session>> OpenSession(const ConnectParams& p) {
    auto session = std::make_unique<soci::session>();
    if (auto err = OpenSession(*session, p.dialect, ConnectString(p))) return *err;
    return session;
}

}  // namespace rowferry::sql
