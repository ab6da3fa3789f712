// The PostgreSQL client: module rowferry-postgresql.so.
#include <libpq-fe.h>

#include <soci/postgresql/soci-postgresql.h>
#include <soci/soci.h>

#include "sql/client.h"

namespace rowferry::sql {
namespace {

int Socket(soci::session& session) {
    // The backends' type information is not exported: the session is known to
    // be of this client by its backend name.
    auto* pg = static_cast<soci::postgresql_session_backend*>(session.get_backend());
    return pg != nullptr && pg->conn_ ? PQsocket(pg->conn_) : -1;
}

bool Unreachable(const soci::soci_error& e) {
    const auto* pg = dynamic_cast<const soci::postgresql_soci_error*>(&e);
    if (pg == nullptr) return false;
    // Connection exceptions (class 08), shutdown, not yet accepting
    // connections, and a statement cancelled by its time-out.
    const std::string state = pg->sqlstate();
    return state.rfind("08", 0) == 0 || state == "57P01" || state == "57P02" || state == "57P03" ||
           state == "57014";
}

}  // namespace

ROWFERRY_SQL_CLIENT(postgresql, soci::factory_postgresql(), Socket, Unreachable, nullptr)

}  // namespace rowferry::sql
