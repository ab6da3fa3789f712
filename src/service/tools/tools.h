#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace rowferry::service::tools {

// True when some element equals `item` byte for byte.
bool IsContain(const std::vector<std::string>& items, const std::string& item);

// `l` characters drawn uniformly from 0-9, a-z, A-Z; empty when `l` <= 0.
std::string GetRandomString(int l);

}  // namespace rowferry::service::tools
