#pragma once
// UTF-8 text one code point at a time, as Go's unicode/utf8 reads and writes it.

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace rowferry::tmpl {

// One code point of UTF-8 text at byte `i`: the code point (U+FFFD for bytes
// that are not valid UTF-8) and the count of bytes it takes.
std::pair<char32_t, size_t> DecodeRune(std::string_view s, size_t i);
// Appends the UTF-8 bytes of `r`; a value above U+10FFFF is written as U+FFFD.
void AppendUtf8(std::string& out, char32_t r);
// Go's unicode.IsSpace.
bool IsSpaceRune(char32_t r);

}  // namespace rowferry::tmpl
