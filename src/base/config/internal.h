#pragma once
// What the files of the configuration package share: key case, text values,
// the file bounds and the file name extensions that are looked for.

#include <cstddef>
#include <string>
#include <vector>

#include "base/config/config.h"

namespace rowferry::base::config {

// Keys are compared without regard to letter case (base::text::ToLower); the
// environment is asked for them in upper case.
std::string Upper(std::string s);
Value Text(std::string s);

// The largest configuration file read.
inline constexpr size_t kMaxFileBytes = 1u << 20;

// The extensions tried, in order, after the configuration name.
extern const std::vector<std::string> kExtensions;

}  // namespace rowferry::base::config
