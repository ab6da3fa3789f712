#pragma once
// Settings under which the platform's router is reached.

#include <cstdint>
#include <string>

namespace rowferry::platform {

struct RouterSettings {
    std::string Host;
    int64_t Port = 80;
    bool Enable = false;
    std::string Proto = "http";
    std::string AppKey;
    std::string AppSecret;
};

// The six `traefik.*` keys as they are now.
RouterSettings ReadRouterSettings();

}  // namespace rowferry::platform
