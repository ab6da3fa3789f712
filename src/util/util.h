#pragma once
// Small helpers of the forwarding service.

#include <string>
#include <vector>

namespace rowferry::util {

// The distinct texts of `items` in the order of their first occurrence.
std::vector<std::string> RemoveRepInSlice(const std::vector<std::string>& items);

}  // namespace rowferry::util
