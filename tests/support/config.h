// Setting configuration values in tests: they become defaults of the
// process-wide store, so the environment can still override them.
#pragma once

#include <optional>
#include <string>

#include "base/config/config.h"
#include "support/services.h"

namespace rowferry::testing {

inline void SetConfig(const std::string& key, const std::string& text) {
    base::config::Global().SetDefault(key, base::config::Value{text, std::nullopt});
}

// Points the MQTT settings at the shared private mosquitto (no login).
inline void UseSharedMosquitto() {
    SetConfig("mqtt.enable", "true");
    SetConfig("mqtt.host", "127.0.0.1");
    SetConfig("mqtt.port", Service("MQTT_PORT"));
    SetConfig("mqtt.username", "");
    SetConfig("mqtt.password", "");
}

}  // namespace rowferry::testing
