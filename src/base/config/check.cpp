// The check of a loaded configuration: keys that no component reads, with the
// nearest known key, and values that do not read as their key's type. The
// store reads such values as it always does (false, 0, the error level); these
// texts tell the operator why.
#include <algorithm>
#include <map>

#include "base/config/config.h"
#include "base/config/internal.h"
#include "base/text.h"

namespace rowferry::base::config {
namespace {

// The level names `log.level` accepts, in any letter case.
const std::vector<std::string> kLevelNames = {"panic",   "fatal", "error", "warn",
                                              "warning", "info",  "debug", "trace"};

// The number of single-character edits that turn `a` into `b`.
size_t EditDistance(const std::string& a, const std::string& b) {
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            const size_t above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] != b[j - 1])});
            diagonal = above;
        }
    }
    return row[b.size()];
}

// Why `text` does not read as a value of `key`; nothing when it does.
std::optional<std::string> WrongType(const KeyInfo& key, const std::string& text) {
    const std::string shown = "\"" + text + "\"";
    if (base::text::ToLower(key.name) == "log.level") {
        if (std::find(kLevelNames.begin(), kLevelNames.end(), base::text::ToLower(text)) ==
            kLevelNames.end()) {
            return shown + " is not a level (panic, fatal, error, warn, info, debug, trace)";
        }
        return std::nullopt;
    }
    switch (key.type) {
        case KeyType::Int:
            if (!TryParseInt(text)) return shown + " is not a whole number";
            break;
        case KeyType::Bool:
            if (!TryParseBool(text)) return shown + " is not a boolean (true, false, 1, 0)";
            break;
        case KeyType::Text:
        case KeyType::List:
            break;
    }
    return std::nullopt;
}

}  // namespace

std::string NearestKey(const std::string& key) {
    const std::string lower = base::text::ToLower(key);
    std::string best;
    size_t bestDistance = SIZE_MAX;
    for (const auto& k : KnownKeys()) {
        const size_t d = EditDistance(lower, base::text::ToLower(k.name));
        if (d < bestDistance) {
            bestDistance = d;
            best = k.name;
        }
    }
    return best;
}

std::vector<std::string> Store::Problems() const {
    std::map<std::string, const KeyInfo*> known;
    for (const auto& k : KnownKeys()) known[base::text::ToLower(k.name)] = &k;
    std::vector<std::string> out;
    for (const auto& [key, value] : file_) {
        auto it = known.find(key);
        if (it == known.end()) {
            out.push_back(filePath_ + ": unknown key \"" + key + "\" (did you mean \"" +
                          NearestKey(key) + "\"?)");
            continue;
        }
        if (fromEnv(key)) continue;  // the environment's value is the one read
        if (value.list) continue;
        if (auto why = WrongType(*it->second, value.text)) {
            out.push_back(filePath_ + ": " + it->second->name + ": " + *why);
        }
    }
    for (const auto& k : KnownKeys()) {
        if (auto v = fromEnv(k.name)) {
            if (auto why = WrongType(k, *v)) {
                out.push_back("environment " + Upper(k.name) + ": " + k.name + ": " + *why);
            }
        }
    }
    return out;
}

}  // namespace rowferry::base::config
