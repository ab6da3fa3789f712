/*
 * Looks up a zone's offset and abbreviation by reading its compiled file afresh on each call.
 * ZoneOf checks the name, skips the 32-bit block when a 64-bit one follows, finds the last
 * transition not after the given second, and reads the type record it points to. Sizes are checked
 * before the tables are read, because Be32 does no bounds check of its own.
 */
#include "template/zoneinfo.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <fstream>
#include <iterator>

namespace rowferry::tmpl {

namespace {

uint32_t Be32(const std::string& b, size_t at) {
    return (uint32_t(uint8_t(b[at])) << 24) | (uint32_t(uint8_t(b[at + 1])) << 16) |
           (uint32_t(uint8_t(b[at + 2])) << 8) | uint32_t(uint8_t(b[at + 3]));
}

}  // namespace

std::optional<ZoneAt> ZoneOf(std::string_view name, int64_t sec) {
    // The name becomes part of a file path, so a leading slash, ".." and unusual characters are
    // refused before the file is opened.
    bool safe = !name.empty() && name.find("..") == std::string_view::npos && name[0] != '/' &&
                std::all_of(name.begin(), name.end(), [](char c) {
                    return std::isalnum(static_cast<unsigned char>(c)) || c == '/' || c == '_' ||
                           c == '-' || c == '+';
                });
    if (!safe) return std::nullopt;
    std::ifstream in("/usr/share/zoneinfo/" + std::string(name), std::ios::binary);
    std::string b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (b.size() < 44 || b.compare(0, 4, "TZif") != 0) return std::nullopt;
    auto counts = [&](size_t at) {
        std::array<uint32_t, 6> c{};
        for (size_t k = 0; k < 6; ++k) c[k] = Be32(b, at + 20 + 4 * k);
        return c;
    };
    size_t head = 0;
    size_t tsize = 4;
    auto c = counts(head);
    if (b[4] >= '2') {
        // Size of the version 1 data: 5 bytes a transition (4 of time, 1 of type index), 6 a type,
        // 8 a leap second, and 1 for each abbreviation character and flag.
        size_t v1 = size_t(c[3]) * 5 + size_t(c[4]) * 6 + c[5] + size_t(c[2]) * 8 + c[1] + c[0];
        head = 44 + v1;
        if (b.size() < head + 44) return std::nullopt;
        c = counts(head);
        tsize = 8;
    }
    size_t timecnt = c[3], typecnt = c[4], charcnt = c[5];
    size_t times = head + 44, idx = times + timecnt * tsize, types = idx + timecnt,
           chars = types + typecnt * 6;
    if (typecnt == 0 || b.size() < chars + charcnt) return std::nullopt;
    // Type 0 holds for an instant before the first transition.
    size_t type = 0;
    for (size_t k = 0; k < timecnt; ++k) {
        int64_t at =
            tsize == 8
                ? int64_t((uint64_t(Be32(b, times + 8 * k)) << 32) | Be32(b, times + 8 * k + 4))
                : int64_t(int32_t(Be32(b, times + 4 * k)));
        if (at > sec) break;
        type = uint8_t(b[idx + k]);
    }
    // The index comes from the file, so it is checked before it picks a 6-byte record.
    if (type >= typecnt) return std::nullopt;
    ZoneAt z{int32_t(Be32(b, types + type * 6)), ""};
    size_t abbr = uint8_t(b[types + type * 6 + 5]);
    if (abbr < charcnt) z.abbr = std::string(b.c_str() + chars + abbr);
    return z;
}

}  // namespace rowferry::tmpl
