#include "base/json/parse_json.h"

#include <string>

namespace rowferry::base::json {
namespace {

// Counts brackets outside strings. On text that parses, the count is the
// parser's nesting at each byte; on text that does not, the parser stops at
// the first fault, and up to there the count is exact as well.
bool DeeperThan(std::string_view text, size_t limit) {
    size_t depth = 0;
    bool inString = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                inString = false;
            }
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > limit) return true;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return false;
}

}  // namespace

Result<nlohmann::json> ParseJson(std::string_view text, JsonLimits limits, const JsonFilter& keep) {
    if (text.size() > limits.bytes) {
        return Error{"json: text longer than " + std::to_string(limits.bytes) + " bytes"};
    }
    if (DeeperThan(text, limits.depth)) {
        return Error{"json: nesting deeper than " + std::to_string(limits.depth)};
    }
    try {
        return nlohmann::json::parse(text, keep);
    } catch (const nlohmann::json::exception& e) {
        return Error{e.what()};
    }
}

}  // namespace rowferry::base::json
