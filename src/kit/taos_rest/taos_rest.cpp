/*
 * Copies five configuration values into shared inline globals without a lock, so Init must finish
 * before other threads read them.
 */
#include "kit/taos_rest/taos_rest.h"

#include "base/config/config.h"

namespace rowferry::kit::taos_rest {

void Init() {
    host = base::config::GetString("taos.host");
    port = base::config::GetInt("taos.httpPort");
    token = base::config::GetString("taos.token");
    DB = base::config::GetString("taos.db");
    proto = base::config::GetString("taos.httpProto");
}

}  // namespace rowferry::kit::taos_rest
