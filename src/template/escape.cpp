/*
 * Turns text into escaped forms for Go string literals, HTML, JavaScript and URL queries. Quote,
 * CanBackquote and JsEscape decode one code point at a time, while HtmlEscape and QueryEscape work
 * byte by byte. Characters with a fixed escape are looked up in small tables through Find; the
 * rest is copied or written as a numeric escape. No state is kept between calls.
 */
#include "template/escape.h"

#include <cctype>
#include <cstdint>

#include <fmt/format.h>

#include "template/utf8.h"

namespace rowferry::tmpl {

namespace {

// A code point and the text that stands for it in an escaped form.
struct Replacement {
    char32_t from;
    std::string_view to;
};

constexpr Replacement kBackslash[] = {{'"', "\\\""}, {'\\', "\\\\"}, {'\a', "\\a"},
                                      {'\b', "\\b"}, {'\f', "\\f"},  {'\n', "\\n"},
                                      {'\r', "\\r"}, {'\t', "\\t"},  {'\v', "\\v"}};
// NUL becomes the three UTF-8 bytes of U+FFFD rather than an entity.
constexpr Replacement kHtml[] = {{'&', "&amp;"}, {'<', "&lt;"},   {'>', "&gt;"},
                                 {'"', "&#34;"}, {'\'', "&#39;"}, {'\0', "\xEF\xBF\xBD"}};
constexpr Replacement kJs[] = {{'\\', "\\\\"},   {'\'', "\\'"},    {'"', "\\\""},
                               {'<', "\\u003C"}, {'>', "\\u003E"}, {'&', "\\u0026"},
                               {'=', "\\u003D"}};

// A linear search; the view it gives points at a string literal and so stays valid after the call.
template <size_t N>
std::optional<std::string_view> Find(const Replacement (&table)[N], char32_t r) {
    for (const auto& e : table) {
        if (e.from == r) return e.to;
    }
    return std::nullopt;
}

// Go's strconv.IsPrint, for the code points our texts meet.
bool IsPrint(char32_t r) {
    if (r < 0x20 || r == 0x7F) return false;
    if (r >= 0x80 && r <= 0xA0) return false;
    return r != 0xAD && r != 0x2028 && r != 0x2029 && r != 0xFEFF;
}

}  // namespace

std::optional<std::string_view> BackslashEscape(char32_t r) {
    return Find(kBackslash, r);
}

std::string Quote(std::string_view s, bool asciiOnly) {
    std::string out = "\"";
    for (size_t i = 0; i < s.size();) {
        auto [r, n] = DecodeRune(s, i);
        // A real U+FFFD takes three bytes in UTF-8, so a length of 1 marks a byte that did not
        // decode; it is written by value, 0xFF as \xff.
        bool invalid = r == 0xFFFD && n == 1;
        if (invalid) {
            out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
            i += n;
            continue;
        }
        i += n;
        // The double quote and the backslash are printable, so the named escapes must be tried
        // before IsPrint.
        if (auto e = BackslashEscape(r)) {
            out += *e;
        } else if (IsPrint(r) && !(asciiOnly && r >= 0x80)) {
            AppendUtf8(out, r);
        } else if (r < 0x80) {
            out += fmt::format("\\x{:02x}", static_cast<uint32_t>(r));
        } else {
            out += fmt::format(fmt::runtime(r < 0x10000 ? "\\u{:04x}" : "\\U{:08x}"),
                               static_cast<uint32_t>(r));
        }
    }
    return out + "\"";
}

bool CanBackquote(std::string_view s) {
    for (size_t i = 0; i < s.size();) {
        auto [r, n] = DecodeRune(s, i);
        // Tab is the one control character below space that passes; a newline does not.
        if ((r == 0xFFFD && n == 1) || r == '`' || r == 0xFEFF || (r < ' ' && r != '\t') ||
            r == 0x7F) {
            return false;
        }
        i += n;
    }
    return true;
}

std::string HtmlEscape(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        // Bytes suffice here: the table's characters are ASCII, and no byte of a multi-byte UTF-8
        // sequence falls in that range.
        if (auto e = Find(kHtml, static_cast<unsigned char>(c))) {
            out += *e;
        } else {
            out += c;
        }
    }
    return out;
}

std::string JsEscape(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size();) {
        auto [r, n] = DecodeRune(s, i);
        if (auto e = Find(kJs, r)) {
            out += *e;
        } else if (r >= ' ' && (r < 0x80 || IsPrint(r))) {
            out.append(s.substr(i, n));
        } else {
            out += fmt::format("\\u{:04X}", static_cast<uint32_t>(r));
        }
        i += n;
    }
    return out;
}

std::string QueryEscape(std::string_view s) {
    std::string out;
    for (unsigned char c : s) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else if (c == ' ') {
            out += '+';
        } else {
            // Works on UTF-8 bytes, so U+00E9 becomes %C3%A9 and a slash %2F.
            out += fmt::format("%{:02X}", c);
        }
    }
    return out;
}

}  // namespace rowferry::tmpl
