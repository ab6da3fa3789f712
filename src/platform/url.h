#pragma once
// Request addresses of the platform client: a URL record whose path is kept
// unescaped and escaped only when the URL is written out, and form-encoded
// query strings with the parameters in ascending order of name.

#include <map>
#include <string>
#include <string_view>

#include "base/text.h"

namespace rowferry::platform {

struct URL {
    std::string Scheme;
    std::string Host;      // "host:port"
    std::string Path;      // without the leading "/", not escaped
    std::string RawQuery;  // already form-encoded, without "?"

    // scheme://host/escaped-path[?query]
    std::string String() const;
    // As String, without the query string.
    std::string WithoutQuery() const;
};

// Query parameters by name; Encode writes them sorted by name.
using Values = std::map<std::string, std::string>;
std::string Encode(const Values& values);

// Escapes every byte of a path except letters, digits, - _ . ~ and $ & + , / : ; = @.
std::string PathEscape(std::string_view path);
// Form-encodes one query component: space as "+", every byte except letters,
// digits and - _ . ~ percent-escaped.
std::string QueryEscape(std::string_view text);

using base::text::JoinHostPort;

}  // namespace rowferry::platform
