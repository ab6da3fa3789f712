/*
 * Copies the connection settings from the configuration into variables, with the values they have
 * when Init is called.
 */
#include "service/db/taos/rest/rest.h"

#include "service/config.h"

namespace rowferry::service::db::taos::rest {

void Init() {
    host = config::GetString("taos.host");
    port = config::GetInt("taos.httpPort");
    token = config::GetString("taos.token");
    DB = config::GetString("taos.db");
    proto = config::GetString("taos.httpProto");
}

}  // namespace rowferry::service::db::taos::rest
