/*
 * Fills a fresh record from configuration on each call; nothing is cached, so a record already
 * handed out does not follow later changes to the keys.
 */
#include "platform/router_settings.h"

#include "base/config/config.h"

namespace rowferry::platform {

RouterSettings ReadRouterSettings() {
    RouterSettings s;
    s.Host = base::config::GetString("traefik.host");
    s.Port = base::config::GetInt("traefik.port");
    s.Enable = base::config::GetBool("traefik.enable");
    s.Proto = base::config::GetString("traefik.schema");
    s.AppKey = base::config::GetString("traefik.appKey");
    s.AppSecret = base::config::GetString("traefik.appSecret");
    return s;
}

}  // namespace rowferry::platform
