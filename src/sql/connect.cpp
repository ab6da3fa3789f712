#include "sql/connect.h"

#include <soci/soci.h>

#include <array>
#include <utility>

#include "sql/backend.h"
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

// The client's time-out settings, each as " keyword=value".
std::string Timeouts(const ConnectParams& p) {
    std::string out;
    for (const auto& s : TimeoutSettings(p.dialect, p.connectTimeout, p.statementTimeout)) {
        out += " " + s.keyword + "=" + s.value;
    }
    return out;
}

// libpq's sslmode and sslrootcert. Its own default CA file is one in the
// account's home, so the system's bundle is named when no CA file is set.
std::string PostgresTls(const Tls& tls) {
    std::string out = std::string(" sslmode=") + SslModeName(tls.mode);
    if (tls.mode == SslMode::VerifyCa || tls.mode == SslMode::VerifyFull) {
        out +=
            " sslrootcert=" + SingleQuoted(tls.rootCert.empty() ? kSystemCaBundle : tls.rootCert);
    }
    return out;
}

// FreeTDS's "Encryption": off, request (when the server offers it) or require.
const char* FreeTdsEncryption(SslMode m) {
    switch (m) {
        case SslMode::Disable:
            return "off";
        case SslMode::Prefer:
            return "request";
        case SslMode::Require:
        case SslMode::VerifyCa:
        case SslMode::VerifyFull:
            break;
    }
    return "require";
}

// Hands `tls`, when given, to a client that takes it apart from the
// connection text, for the connections this thread opens while it lives.
class ClientTls {
  public:
    ClientTls(const Client& client, const Tls* tls)
        : useTls_(tls != nullptr ? client.useTls : nullptr) {
        if (useTls_ != nullptr) useTls_(tls);
    }
    ~ClientTls() {
        if (useTls_ != nullptr) useTls_(nullptr);
    }
    ClientTls(const ClientTls&) = delete;
    ClientTls& operator=(const ClientTls&) = delete;

  private:
    void (*const useTls_)(const Tls* tls);
};

constexpr std::array<std::pair<SslMode, const char*>, 5> kSslModes{{
    {SslMode::Disable, "disable"},
    {SslMode::Prefer, "prefer"},
    {SslMode::Require, "require"},
    {SslMode::VerifyCa, "verify-ca"},
    {SslMode::VerifyFull, "verify-full"},
}};

}  // namespace

Result<SslMode> SslModeNamed(const std::string& text) {
    for (const auto& [mode, name] : kSslModes) {
        if (text == name) return mode;
    }
    return base::Error{"unknown database.sslMode \"" + text +
                       "\" (disable, prefer, require, verify-ca or verify-full)"};
}

const char* SslModeName(SslMode m) {
    for (const auto& [mode, name] : kSslModes) {
        if (mode == m) return name;
    }
    return "";
}

base::Status CheckTls(Dialect d, const Tls& tls) {
    if (d == Dialect::SQLServer &&
        (tls.mode == SslMode::VerifyCa || tls.mode == SslMode::VerifyFull)) {
        return base::Error{std::string("database.sslMode ") + SslModeName(tls.mode) +
                           " is not available for SQL Server: FreeTDS cannot verify the "
                           "server's certificate; use require"};
    }
    return std::nullopt;
}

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
                   " dbname=" + SingleQuoted(p.database) + PostgresTls(p.tls) + Timeouts(p);
        case Dialect::SQLServer:
            break;
    }
    // FreeTDS reaches the server's usual port only when told: without PORT it
    // asks the instance browser instead. Its "Timeout" bounds the login and
    // each statement, but the login only with a fixed protocol version: left
    // to find the version itself, it tries one after another, each waiting.
    return "DRIVER={FreeTDS};SERVER=" + Braced(p.host) + ";PORT=1433;UID=" + Braced(p.user) +
           ";PWD=" + Braced(p.password) + ";DATABASE=" + Braced(p.database) +
           ";TDS_Version=7.4;Timeout=" + std::to_string(p.connectTimeout.count()) +
           ";Encryption=" + FreeTdsEncryption(p.tls.mode) + ";";
}

base::Status OpenSession(soci::session& session, Dialect d, const std::string& connectString,
                         const Tls* tls) {
    auto client = LoadClient(BackendName(d));
    if (!client) return client.error();
    const ClientTls given(**client, tls);
    try {
        session.open(*(*client)->factory, connectString);
    } catch (const std::exception& e) {
        return base::Error{e.what()};
    }
    return std::nullopt;
}

base::Result<std::unique_ptr<soci::session>> OpenSession(const ConnectParams& p) {
    if (auto err = CheckTls(p.dialect, p.tls)) return *err;
    auto session = std::make_unique<soci::session>();
    if (auto err = OpenSession(*session, p.dialect, ConnectString(p), &p.tls)) return *err;
    return session;
}

}  // namespace rowferry::sql
