#pragma once
// The one JSON parser for text from outside the process (broker payloads, HTTP
// bodies, platform answers, store documents, tokens, configuration files). It
// refuses text longer than a size limit and nesting deeper than a depth limit
// before building anything, so that no decoded tree is deeper than the limit
// and every recursion over one (encoding, copying, comparing) is bounded.

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string_view>

#include "base/result.h"

namespace rowferry::base::json {

// Deepest nesting of arrays and objects accepted: "[]" is depth 1.
inline constexpr size_t kMaxJsonDepth = 512;
// Longest text accepted, in bytes.
inline constexpr size_t kMaxJsonBytes = 32u << 20;

struct JsonLimits {
    size_t depth = kMaxJsonDepth;
    size_t bytes = kMaxJsonBytes;
};

// Called by the parser for each part it reads; returning false leaves that part
// out of the tree (see nlohmann::json::parser_callback_t).
using JsonFilter = nlohmann::json::parser_callback_t;

// Parses `text` as one JSON value, keeping only what `keep` lets through when
// it is set. Fails with "json: nesting deeper than N", "json: text longer than
// N bytes" or the parser's message.
Result<nlohmann::json> ParseJson(std::string_view text, JsonLimits limits = {},
                                 const JsonFilter& keep = nullptr);

}  // namespace rowferry::base::json
