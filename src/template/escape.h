#pragma once
// Escaped forms of text: Go's quoted string literals (strconv), and the
// escaping of text/template's html, js and urlquery functions.

#include <optional>
#include <string>
#include <string_view>

namespace rowferry::tmpl {

// strconv.Quote, or strconv.QuoteToASCII when `asciiOnly`.
std::string Quote(std::string_view s, bool asciiOnly = false);
// strconv.CanBackquote.
bool CanBackquote(std::string_view s);
// The backslash escape of `r` in a Go string literal ("\\n", "\\\""), or none.
std::optional<std::string_view> BackslashEscape(char32_t r);

std::string HtmlEscape(std::string_view s);
std::string JsEscape(std::string_view s);
std::string QueryEscape(std::string_view s);

}  // namespace rowferry::tmpl
