/*
 * Keeps one process-wide Settings object that Init overwrites from the configuration and Get hands
 * out by reference, without a lock, so Init has to finish before other threads read.
 */
#include "service/traefik/traefik.h"

#include "service/config.h"

namespace rowferry::service::traefik {
namespace {
Settings& Mutable() {
    static Settings s;
    return s;
}
}  // namespace

void Init() {
    auto& s = Mutable();
    s.Host = config::GetString("traefik.host");
    s.Port = config::GetInt("traefik.port");
    s.Enable = config::GetBool("traefik.enable");
    s.Proto = config::GetString("traefik.schema");
    s.AppKey = config::GetString("traefik.appKey");
    s.AppSecret = config::GetString("traefik.appSecret");
}

const Settings& Get() {
    return Mutable();
}

}  // namespace rowferry::service::traefik
