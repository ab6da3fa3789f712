/*
 * Drops repeated texts: insert tells whether a text is new, and only then is it copied to the
 * result.
 */
#include "util/util.h"

#include <unordered_set>

namespace rowferry::util {

std::vector<std::string> RemoveRepInSlice(const std::vector<std::string>& items) {
    std::unordered_set<std::string> seen;
    std::vector<std::string> out;
    for (const auto& item : items) {
        if (seen.insert(item).second) out.push_back(item);
    }
    return out;
}

}  // namespace rowferry::util
