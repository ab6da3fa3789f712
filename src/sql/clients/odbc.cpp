// The ODBC client (SQL Server through FreeTDS): module rowferry-odbc.so.
#include <soci/odbc/soci-odbc.h>
#include <soci/soci.h>

#include "sql/client.h"

namespace rowferry::sql {
namespace {

// ODBC hides its socket: statements on its sessions are not watched.
int Socket(soci::session&) {
    return -1;
}

bool Unreachable(const soci::soci_error& e) {
    const auto* odbc = dynamic_cast<const soci::odbc_soci_error*>(&e);
    // Time-out expired.
    return odbc != nullptr &&
           std::string(reinterpret_cast<const char*>(odbc->odbc_error_code())) == "HYT00";
}

}  // namespace

ROWFERRY_SQL_CLIENT(odbc, soci::factory_odbc(), Socket, Unreachable, nullptr)

}  // namespace rowferry::sql
