#pragma once
// Settings under which the platform's router is reached; loaded once at start.

#include <cstdint>
#include <string>

namespace rowferry::service::traefik {

struct Settings {
    std::string Host;
    int64_t Port = 80;
    bool Enable = false;
    std::string Proto = "http";
    std::string AppKey;
    std::string AppSecret;
};

// Reads the six `traefik.*` keys into the process-wide settings.
void Init();
const Settings& Get();

}  // namespace rowferry::service::traefik
