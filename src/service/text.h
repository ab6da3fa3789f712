#pragma once
// Small text helpers shared by the kit's packages.

#include <string>
#include <string_view>
#include <vector>

namespace rowferry::service::text {

// `text` without the ASCII white space (blank, tab, line ends, form feed,
// vertical tab) at either end.
inline std::string TrimSpace(std::string_view text) {
    constexpr std::string_view kSpace = " \t\r\n\f\v";
    const auto first = text.find_first_not_of(kSpace);
    if (first == std::string_view::npos) return "";
    return std::string(text.substr(first, text.find_last_not_of(kSpace) - first + 1));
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

}  // namespace rowferry::service::text
