#pragma once
// Small text helpers shared by every package.

#include <cctype>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace rowferry::base::text {

// `text` without the ASCII white space (blank, tab, line ends, form feed,
// vertical tab) at either end.
inline std::string TrimSpace(std::string_view text) {
    constexpr std::string_view kSpace = " \t\r\n\f\v";
    const auto first = text.find_first_not_of(kSpace);
    if (first == std::string_view::npos) return "";
    return std::string(text.substr(first, text.find_last_not_of(kSpace) - first + 1));
}

// `text` with its ASCII letters in lower case.
inline std::string ToLower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// The pieces of `text` between the `separator`s, empty ones included: n
// separators give n + 1 pieces. The pieces point into `text`.
inline std::vector<std::string_view> Split(std::string_view text, char separator) {
    std::vector<std::string_view> pieces;
    for (size_t start = 0;;) {
        const size_t at = text.find(separator, start);
        pieces.push_back(text.substr(start, at - start));
        if (at == std::string_view::npos) return pieces;
        start = at + 1;
    }
}

// "host:port", the host in square brackets when it holds a colon; ":port"
// for all interfaces.
inline std::string JoinHostPort(std::string_view host, std::string_view port) {
    std::string out;
    if (host.find(':') == std::string_view::npos) {
        out.append(host);
    } else {
        out.append("[").append(host).append("]");
    }
    return out.append(":").append(port);
}
inline std::string JoinHostPort(std::string_view host, int64_t port) {
    return JoinHostPort(host, std::to_string(port));
}

// `length` characters drawn uniformly from 0-9, a-z, A-Z; empty when `length`
// <= 0.
std::string GetRandomString(int length);

// The distinct texts of `items` in the order of their first occurrence.
std::vector<std::string> DistinctInOrder(const std::vector<std::string>& items);

}  // namespace rowferry::base::text
