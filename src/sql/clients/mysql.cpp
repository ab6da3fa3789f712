// The MariaDB/MySQL client: module rowferry-mysql.so.
#include <mysql.h>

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

}  // namespace

ROWFERRY_SQL_CLIENT(mysql, soci::factory_mysql(), Socket, Unreachable)

}  // namespace rowferry::sql
