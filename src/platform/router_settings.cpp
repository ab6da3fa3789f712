#include "platform/router_settings.h"

#include "base/config/config.h"

namespace rowferry::platform {
namespace {
RouterSettings& Mutable() {
    static RouterSettings s;
    return s;
}
}  // namespace

void LoadRouterSettings() {
    auto& s = Mutable();
    s.Host = base::config::GetString("traefik.host");
    s.Port = base::config::GetInt("traefik.port");
    s.Enable = base::config::GetBool("traefik.enable");
    s.Proto = base::config::GetString("traefik.schema");
    s.AppKey = base::config::GetString("traefik.appKey");
    s.AppSecret = base::config::GetString("traefik.appSecret");
}

const RouterSettings& Router() {
    return Mutable();
}

}  // namespace rowferry::platform
