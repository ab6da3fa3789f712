/*
 * Decodes and encodes UTF-8 one code point at a time and tells white space from other code points.
 * The functions keep no state: a caller walks a text by adding the byte count from DecodeRune to
 * its index. That count is 1 even for bad bytes, so the walk moves on and picks up again at the
 * next byte. The index must lie inside the text, since the first byte is read without a check.
 */
#include "template/utf8.h"

namespace rowferry::tmpl {

std::pair<char32_t, size_t> DecodeRune(std::string_view s, size_t i) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) return {b, 1};
    size_t n = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 0;
    if (n == 0 || b >= 0xF8 || i + n > s.size()) return {0xFFFD, 1};
    // The mask drops the length marker of the lead byte. E2 82 AC has n = 3, so 0xE2 & 0x0F gives
    // 2, and the next two bytes make it 0x82 and then 0x20AC.
    char32_t r = b & (0x7F >> n);
    for (size_t k = 1; k < n; ++k) {
        auto c = static_cast<unsigned char>(s[i + k]);
        if ((c & 0xC0) != 0x80) return {0xFFFD, 1};
        r = (r << 6) | (c & 0x3F);
    }
    static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    // Refuses longer forms than needed (C0 80 would give 0, below kMin[2]), surrogates, and values
    // past the end of Unicode.
    if (r < kMin[n] || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return {0xFFFD, 1};
    return {r, n};
}

bool IsSpaceRune(char32_t r) {
    switch (r) {
        case '\t':
        case '\n':
        case '\v':
        case '\f':
        case '\r':
        case ' ':
        case 0x85:
        case 0xA0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000:
            return true;
        default:
            return r >= 0x2000 && r <= 0x200A;
    }
}

void AppendUtf8(std::string& out, char32_t r) {
    if (r > 0x10FFFF) r = 0xFFFD;
    if (r < 0x80) {
        out += static_cast<char>(r);
    } else if (r < 0x800) {
        out += static_cast<char>(0xC0 | (r >> 6));
        out += static_cast<char>(0x80 | (r & 0x3F));
    } else if (r < 0x10000) {
        out += static_cast<char>(0xE0 | (r >> 12));
        out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (r & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (r >> 18));
        out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (r & 0x3F));
    }
}

}  // namespace rowferry::tmpl
