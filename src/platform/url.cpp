/*
 * Writes URL records and parameter maps out as text, escaping byte by byte. String escapes the
 * path but copies RawQuery as it stands, so parameters must go through Encode first. PathEscape
 * and QueryEscape share one hex writer and differ in which bytes they let through.
 */
#include "platform/url.h"

namespace rowferry::platform {
namespace {

bool Unreserved(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.' || c == '~';
}

bool PathMark(unsigned char c) {
    return std::string_view("$&+,/:;=@").find(static_cast<char>(c)) != std::string_view::npos;
}

// Needs an unsigned byte, as a negative one would index outside kHex. '/' is 0x2F, so its halves 2
// and 15 give %2F.
void AppendEscaped(std::string& out, unsigned char c) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    out += '%';
    out += kHex[c >> 4];
    out += kHex[c & 15];
}

}  // namespace

std::string URL::WithoutQuery() const {
    return Scheme + "://" + Host + "/" + PathEscape(Path);
}

std::string URL::String() const {
    if (RawQuery.empty()) return WithoutQuery();
    return WithoutQuery() + "?" + RawQuery;
}

std::string Encode(const Values& values) {
    std::string out;
    for (const auto& [name, value] : values) {
        if (!out.empty()) out += '&';
        out += QueryEscape(name) + "=" + QueryEscape(value);
    }
    return out;
}

std::string PathEscape(std::string_view path) {
    std::string out;
    out.reserve(path.size());
    for (unsigned char c : path) {
        // '%' passes neither test, so an already escaped path is escaped again: a%20b becomes
        // a%2520b.
        if (Unreserved(c) || PathMark(c)) {
            out += static_cast<char>(c);
        } else {
            AppendEscaped(out, c);
        }
    }
    return out;
}

std::string QueryEscape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if (Unreserved(c)) {
            out += static_cast<char>(c);
        } else if (c == ' ') {
            // A literal plus falls to the branch below and becomes %2B, which keeps it distinct
            // from a space.
            out += '+';
        } else {
            AppendEscaped(out, c);
        }
    }
    return out;
}

}  // namespace rowferry::platform
