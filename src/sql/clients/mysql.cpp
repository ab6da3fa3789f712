// The MariaDB/MySQL client: module rowferry-mysql.so.
//
// SOCI's MySQL backend opens its connection in one call and sets only the
// options its connection text names; TLS modes, the protocol and LOCAL INFILE
// are not among them. This module therefore defines mysql_real_connect
// itself: the backend's call reaches this definition first (the module comes
// before the client library in the backend's lookup order, and so does a
// program that links this file), which sets those options on the handle and
// calls the client library's own function. The client refuses a server
// without TLS only when it verifies the certificate's host name, so a
// connection opened plain in the modes `require` and `verify-ca` is failed
// here.
#include <dlfcn.h>
#include <errmsg.h>
#include <mysql.h>

#include <cstdio>
#include <string>

#include <soci/mysql/soci-mysql.h>
#include <soci/soci.h>

#include "sql/client.h"

namespace rowferry::sql {
namespace {

int Socket(soci::session& session) {
    // The backends' type information is not exported: the session is known to
    // be of this client by its backend name.
    auto* my = static_cast<soci::mysql_session_backend*>(session.get_backend());
    return my != nullptr && my->conn_ ? static_cast<int>(mysql_get_socket(my->conn_)) : -1;
}

bool Unreachable(const soci::soci_error& e) {
    const auto* my = dynamic_cast<const soci::mysql_soci_error*>(&e);
    if (my == nullptr) return false;
    // Server shutdown, and the client's read time-out and lost connection.
    const unsigned n = my->err_num_;
    return n == 1053 || n == 2013 || n == 2055 || n == 4031;
}

// The TLS settings of the connections this thread opens now (sql/client.h).
thread_local const Tls* tTls = nullptr;

void UseTls(const Tls* tls) {
    tTls = tls;
}

// The options of every connection: no LOCAL INFILE, whoever opens it; and for
// the connections opened with settings, TCP to the host and port named (not
// the local socket that "localhost" would mean) and their TLS mode. The
// client requests TLS once any TLS option is set; a CA file makes it verify
// the chain, and server-certificate verification adds the host name (and only
// that refuses a server without TLS: RequireTls does it for the other modes).
void SetOptions(MYSQL* m) {
    unsigned int off = 0;
    mysql_optionsv(m, MYSQL_OPT_LOCAL_INFILE, &off);
    if (tTls == nullptr) return;
    unsigned int tcp = MYSQL_PROTOCOL_TCP;
    mysql_optionsv(m, MYSQL_OPT_PROTOCOL, &tcp);
    my_bool on = 1;
    const std::string ca = tTls->rootCert.empty() ? kSystemCaBundle : tTls->rootCert;
    switch (tTls->mode) {
        case SslMode::Disable:
            return;
        case SslMode::Prefer:
            mysql_ssl_set(m, nullptr, nullptr, nullptr, nullptr, nullptr);
            return;
        case SslMode::Require:
            mysql_optionsv(m, MYSQL_OPT_SSL_ENFORCE, &on);
            return;
        case SslMode::VerifyFull:
            mysql_optionsv(m, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &on);
            [[fallthrough]];
        case SslMode::VerifyCa:
            mysql_optionsv(m, MYSQL_OPT_SSL_ENFORCE, &on);
            mysql_optionsv(m, MYSQL_OPT_SSL_CA, ca.c_str());
            return;
    }
}

// Sets the client's error of `m` as its own failures to connect do.
void SetError(MYSQL* m, const std::string& text) {
    m->net.last_errno = CR_SSL_CONNECTION_ERROR;
    std::snprintf(m->net.sqlstate, sizeof m->net.sqlstate, "%s", "HY000");
    std::snprintf(m->net.last_error, sizeof m->net.last_error, "%s", text.c_str());
}

// Fails an open connection without TLS in a mode that requires it, with the
// client's error set as its own failures are; a TLS failure of the client
// gets the server's address, which its text lacks.
MYSQL* RequireTls(MYSQL* m, MYSQL* opened, const char* host, unsigned int port) {
    const std::string server =
        std::string(host != nullptr ? host : "") + ":" + std::to_string(port);
    if (opened == nullptr) {
        if (mysql_errno(m) == CR_SSL_CONNECTION_ERROR) {
            SetError(m, std::string(mysql_error(m)) + " (server at " + server + ")");
        }
        return nullptr;
    }
    if (tTls == nullptr || tTls->mode == SslMode::Disable || tTls->mode == SslMode::Prefer ||
        mysql_get_ssl_cipher(m) != nullptr) {
        return opened;
    }
    SetError(m, "TLS is required (database.sslMode), but the server at " + server +
                    " does not offer it");
    return nullptr;
}

}  // namespace

ROWFERRY_SQL_CLIENT(mysql, soci::factory_mysql(), Socket, Unreachable, UseTls)

}  // namespace rowferry::sql

extern "C" __attribute__((visibility("default"))) MYSQL* mysql_real_connect(
    MYSQL* m, const char* host, const char* user, const char* password, const char* db,
    unsigned int port, const char* socket, unsigned long flags) {
    using Connect = MYSQL* (*)(MYSQL*, const char*, const char*, const char*, const char*,
                               unsigned int, const char*, unsigned long);
    static const auto library = reinterpret_cast<Connect>(dlsym(RTLD_NEXT, "mysql_real_connect"));
    if (library == nullptr) {
        rowferry::sql::SetError(m, "the MySQL client library's mysql_real_connect is not loaded");
        return nullptr;
    }
    rowferry::sql::SetOptions(m);
    return rowferry::sql::RequireTls(m, library(m, host, user, password, db, port, socket, flags),
                                     host, port);
}
