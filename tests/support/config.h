// Setting configuration values in tests: they become defaults of the
// process-wide store, so the environment can still override them.
#pragma once

#include <optional>
#include <string>

#include "base/config/config.h"

namespace rowferry::testing {

inline void SetConfig(const std::string& key, const std::string& text) {
    base::config::Global().SetDefault(key, base::config::Value{text, std::nullopt});
}

}  // namespace rowferry::testing
