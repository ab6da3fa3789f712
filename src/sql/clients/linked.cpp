// Programs that link the three clients' code (the tests) use it in place of
// the modules.
#include "sql/client.h"

extern "C" {
const rowferry::sql::Client* rowferry_sql_client_mysql();
const rowferry::sql::Client* rowferry_sql_client_postgresql();
const rowferry::sql::Client* rowferry_sql_client_odbc();
}

namespace rowferry::sql {
namespace {

[[maybe_unused]] const bool kProvided = [] {
    Provide("mysql", rowferry_sql_client_mysql());
    Provide("postgresql", rowferry_sql_client_postgresql());
    Provide("odbc", rowferry_sql_client_odbc());
    return true;
}();

}  // namespace
}  // namespace rowferry::sql
