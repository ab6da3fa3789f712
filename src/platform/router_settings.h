#pragma once
// Settings under which the platform's router is reached; loaded once at start.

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

// Reads the six `traefik.*` keys into the process-wide settings.
void LoadRouterSettings();
const RouterSettings& Router();

}  // namespace rowferry::platform
