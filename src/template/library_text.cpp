// The string and encoding functions of the library. Those that build a large
// text check its size against the budget as it grows, or before they build it.

#include "template/library.h"

#include <algorithm>
#include <clocale>
#include <cwctype>

#include <fmt/format.h>

#include "base/json/parse_json.h"
#include "template/budget.h"
#include "template/escape.h"
#include "template/marshal.h"
#include "template/print.h"
#include "template/utf8.h"

namespace rowferry::tmpl::library {

namespace {

// ---- strings ---------------------------------------------------------------------------

bool IsWhite(unsigned char c) {
    // ASCII white space only. The bytes of a multi-byte UTF-8 character are all 0x80 or above, so
    // none of them can match.
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// An empty `from` must return early: find would match it at the same place for ever. The scan goes
// on after each match in the input, so replacement text that contains `from` is not replaced
// again. The budget sees the size after each replacement, while the tail added at the end can be
// no longer than `s`.
std::string ReplaceAll(std::string s, std::string_view from, std::string_view to) {
    if (from.empty()) return s;
    std::string out;
    size_t at = 0;
    for (size_t hit; (hit = s.find(from, at)) != std::string::npos; at = hit + from.size()) {
        out.append(s, at, hit - at);
        out += to;
        budget::Bytes(out.size());
    }
    out.append(s, at);
    return out;
}

// Splitting at a separator gives one piece more than there are matches, so ",a" gives "" and "a",
// and an empty text gives one empty piece. With an empty separator the pieces are the characters,
// and an empty text gives none.
std::vector<std::string> SplitAll(const std::string& s, const std::string& sep) {
    std::vector<std::string> out;
    if (sep.empty()) {
        for (size_t i = 0; i < s.size();) {
            size_t n = 1;
            auto b = static_cast<unsigned char>(s[i]);
            // The lead byte alone sets the length, without a check of the bytes after it. A stray
            // continuation byte counts as a character of its own, and substr cuts the last piece
            // short when the text ends inside a character.
            if (b >= 0xF0)
                n = 4;
            else if (b >= 0xE0)
                n = 3;
            else if (b >= 0xC0)
                n = 2;
            out.push_back(s.substr(i, n));
            i += n;
            // The charge is for one Json per piece, because a piece of a few bytes costs far more
            // as a list element than as text.
            budget::Bytes(out.size() * sizeof(Json));
        }
        return out;
    }
    size_t at = 0;
    for (size_t hit; (hit = s.find(sep, at)) != std::string::npos; at = hit + sep.size()) {
        out.push_back(s.substr(at, hit - at));
        budget::Bytes(out.size() * sizeof(Json));
    }
    out.push_back(s.substr(at));
    return out;
}

// Unicode case mapping and classes come from the C library's UTF-8 locale,
// without touching the process's own locale.
locale_t Utf8Locale() {
    // Created on the first call and kept for the life of the process, so the handle can be passed
    // to the case functions for each character at little cost.
    static const locale_t kLocale = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
    return kLocale;
}

// `s` with each code point mapped by `f`.
template <typename F>
std::string MapRunes(const std::string& s, F f) {
    // `f` sees the code points once each, from left to right, which Title needs because its
    // function carries state. The result can differ in length from `s`: an invalid byte decodes as
    // U+FFFD with length 1 and is written back as the three bytes of that character.
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        auto [r, n] = DecodeRune(s, i);
        AppendUtf8(out, f(r));
        i += n;
    }
    return out;
}

// One code point goes in and one comes out, so a letter whose capital form takes two, such as "ß",
// cannot expand.
char32_t ToUpperRune(char32_t r) {
    return static_cast<char32_t>(towupper_l(static_cast<wint_t>(r), Utf8Locale()));
}

char32_t ToLowerRune(char32_t r) {
    return static_cast<char32_t>(towlower_l(static_cast<wint_t>(r), Utf8Locale()));
}

R Upper(const Args& a) {
    STR(s, 0);
    return Str(MapRunes(s, ToUpperRune));
}

R Lower(const Args& a) {
    STR(s, 0);
    return Str(MapRunes(s, ToLowerRune));
}

// Go's strings.Title: the first letter of each word upper-cased; words are
// separated by anything but letters, digits and "_".
R Title(const Args& a) {
    STR(s, 0);
    // True while the previous character was a separator; it starts true so that the first letter
    // counts as a word start. "foo-bar baz" becomes "Foo-Bar Baz".
    bool sep = true;
    return Str(MapRunes(s, [&](char32_t r) {
        char32_t out = sep ? ToUpperRune(r) : r;
        if (r < 0x80) {
            sep = !(std::isalnum(static_cast<int>(r)) || r == '_');
        } else {
            // Past ASCII only white space separates words, so a letter after a long dash such as
            // U+2014 stays as it is.
            sep = !iswalnum_l(static_cast<wint_t>(r), Utf8Locale()) && IsSpaceRune(r);
        }
        return out;
    }));
}

// Go's strings.TrimSpace: Unicode white space off both ends.
R Trim(const Args& a) {
    STR(s, 0);
    size_t b = 0, e = s.size();
    while (b < e) {
        auto [r, n] = DecodeRune(s, b);
        if (!IsSpaceRune(r)) break;
        b += n;
    }
    while (e > b) {
        // Steps back over continuation bytes (10xxxxxx) to find where the last character starts.
        // For "a" and a no-break space, bytes 61 C2 A0, it moves from index 2 to index 1.
        size_t start = e - 1;
        while (start > b && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
        auto [r, n] = DecodeRune(s, start);
        // If the decoded character does not reach exactly to `e`, the tail is not one whole
        // character, and trimming stops rather than cut into it.
        if (start + n != e || !IsSpaceRune(r)) break;
        e = start;
    }
    return Str(s.substr(b, e - b));
}

// The text is the last argument in this function and in those below that take an affix, a
// separator or a count, because Go's text/template appends a piped value to the arguments. The
// prefix comes off once only: "a" from "aab" leaves "ab".
R TrimPrefix(const Args& a) {
    STR(prefix, 0);
    STR(s, 1);
    return Str(s.starts_with(prefix) ? s.substr(prefix.size()) : s);
}

R TrimSuffix(const Args& a) {
    STR(suffix, 0);
    STR(s, 1);
    return Str(s.ends_with(suffix) ? s.substr(0, s.size() - suffix.size()) : s);
}

R Replace(const Args& a) {
    STR(from, 0);
    STR(to, 1);
    STR(s, 2);
    if (from.empty()) {
        // Go inserts the replacement before every character and at the end.
        std::string out = to;
        // The empty separator makes SplitAll give single characters. With "ab" and "-", `out`
        // grows from "-" to "-a-" to "-a-b-"; an empty text leaves the single "-".
        for (const auto& ch : SplitAll(s, "")) {
            out += ch + to;
            budget::Bytes(out.size());
        }
        return Str(out);
    }
    return Str(ReplaceAll(s, from, to));
}

// An empty `sub` is found at position 0, so the answer is then true for every text.
R Contains(const Args& a) {
    STR(sub, 0);
    STR(s, 1);
    return Value(Json(s.find(sub) != std::string::npos));
}

R HasPrefix(const Args& a) {
    STR(prefix, 0);
    STR(s, 1);
    return Value(Json(s.starts_with(prefix)));
}

R HasSuffix(const Args& a) {
    STR(suffix, 0);
    STR(s, 1);
    return Value(Json(s.ends_with(suffix)));
}

R Split(const Args& a) {
    STR(sep, 0);
    STR(s, 1);
    Json out = Json::object();
    auto parts = SplitAll(s, sep);
    // The pieces become members keyed by position: "a,b" split at "," gives "_0" as "a" and "_1"
    // as "b".
    for (size_t i = 0; i < parts.size(); ++i) out["_" + std::to_string(i)] = parts[i];
    return Value(std::move(out));
}

R SplitList(const Args& a) {
    STR(sep, 0);
    STR(s, 1);
    return StringList(SplitAll(s, sep));
}

R Join(const Args& a) {
    STR(sep, 0);
    std::string out;
    auto parts = Strslice(a[1]);
    for (size_t i = 0; i < parts.size(); ++i) {
        // The separator goes before each part but the first, so one part comes out bare and an
        // empty list gives an empty text.
        out += (i > 0 ? sep : "") + parts[i];
        budget::Bytes(out.size());
    }
    return Str(out);
}

// Nil arguments are skipped along with their space, which is why `first` is tracked instead of an
// index. The single-quoted form wraps the text as it stands; the double-quoted one goes through
// Quote.
R QuoteAll(const Args& a, bool single) {
    std::string out;
    bool first = true;
    for (const auto& v : a) {
        if (v.is_nil()) continue;
        if (!first) out += ' ';
        first = false;
        out += single ? "'" + Strval(v) + "'" : Quote(Strval(v));
    }
    return Str(out);
}
R QuoteFn(const Args& a) {
    return QuoteAll(a, false);
}
R Squote(const Args& a) {
    return QuoteAll(a, true);
}

// Offsets count bytes. On "hello", 1 and 3 give "el", -1 and 3 give "hel", and 1 and -1 give
// "ello". A negative start is tested first, so when both are negative the call fails instead of
// giving the whole text.
R Substr(const Args& a) {
    INT(start, 0);
    INT(end, 1);
    STR(s, 2);
    auto len = static_cast<int64_t>(s.size());
    if (start < 0) {
        if (end < 0 || end > len) return Error{"runtime error: slice bounds out of range"};
        return Str(s.substr(0, end));
    }
    if (end < 0 || end > len) {
        if (start > len) return Error{"runtime error: slice bounds out of range"};
        return Str(s.substr(start));
    }
    // Here 0 <= start and 0 <= end <= len, so start <= end is all that is left to check; without
    // it, end - start would be negative and turn into a huge length.
    if (start > end) return Error{"runtime error: slice bounds out of range"};
    return Str(s.substr(start, end - start));
}

R Trunc(const Args& a) {
    INT(c, 0);
    STR(s, 1);
    auto len = static_cast<int64_t>(s.size());
    // A negative count keeps the last bytes: -3 on "hello" gives 5 - 3 = 2 and so "llo". When the
    // count covers the whole text, neither test holds and the text is returned unchanged.
    if (c < 0 && len + c > 0) return Str(s.substr(len + c));
    if (c >= 0 && len > c) return Str(s.substr(0, c));
    return Str(s);
}

R Repeat(const Args& a) {
    INT(count, 0);
    STR(s, 1);
    // The sign is checked before the cast to unsigned, and the division finds an overflow without
    // causing one. An empty text skips the division, which would be by zero.
    if (count < 0) return Error{"strings: negative Repeat count"};
    if (!s.empty() && static_cast<uint64_t>(count) > SIZE_MAX / s.size()) {
        return Error{"strings: Repeat output length overflow"};
    }
    // The budget is asked before reserve, so the size is judged before the memory is taken.
    budget::Bytes(static_cast<size_t>(count) * s.size());
    std::string out;
    out.reserve(static_cast<size_t>(count) * s.size());
    for (int64_t i = 0; i < count; ++i) out += s;
    return Str(out);
}

R Indent(const Args& a) {
    INT(n, 0);
    STR(s, 1);
    if (n < 0) return Error{"strings: negative Repeat count"};
    // Each line gets one pad, and the part after the last newline counts as a line even if it is
    // empty. "a\nb" with 2 has 2 lines and needs 3 + 2 * 2 = 7 bytes. `lines` is at least 1, so
    // the division below is defined.
    auto lines = static_cast<uint64_t>(std::count(s.begin(), s.end(), '\n')) + 1;
    if (static_cast<uint64_t>(n) > SIZE_MAX / lines) {
        return Error{"strings: Repeat output length overflow"};
    }
    // This must come before `pad` is built, as the pad alone can be very large.
    budget::Bytes(s.size() + static_cast<size_t>(n) * lines);
    std::string pad(n, ' ');
    return Str(pad + ReplaceAll(s, "\n", "\n" + pad));
}

R Nospace(const Args& a) {
    STR(s, 0);
    std::string out;
    for (char c : s) {
        if (!IsWhite(c)) out += c;
    }
    return Str(out);
}

R Cat(const Args& a) {
    // Nil values are dropped before joining, so the index test below puts no space where one
    // stood.
    Args kept;
    for (const auto& v : a) {
        if (!v.is_nil()) kept.push_back(v);
    }
    std::string out;
    for (size_t i = 0; i < kept.size(); ++i) out += (i > 0 ? " " : "") + FormatValue(kept[i]);
    return Str(out);
}

// ---- encodings -------------------------------------------------------------------------

R ToJson(const Args& a) {
    auto s = MarshalJson(a[0].json(), false);
    // When MarshalJson refuses the value, as it does for NaN and the infinities, the template gets
    // an empty text and no error.
    return Str(s ? *s : "");
}
R ToPrettyJson(const Args& a) {
    auto s = MarshalJson(a[0].json(), true);
    return Str(s ? *s : "");
}
R FromJson(const Args& a) {
    STR(s, 0);
    // Like text that is not JSON, a document nested too deeply gives no value.
    auto j = base::json::ParseJson(s);
    if (!j) return Value();
    return Value(FloatNumbers(*j));
}

// The index of a character is its six-bit value, so B64enc indexes this table and B64dec searches
// it. "=" is not in it, so padding shows up in the search as not found.
constexpr std::string_view kB64 =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

R B64enc(const Args& a) {
    STR(s, 0);
    std::string out;
    size_t i = 0;
    for (; i + 2 < s.size(); i += 3) {
        // Three bytes make one 24-bit number that is read back as four groups of six bits: "Man"
        // is 0x4D616E, the groups 19, 22, 5 and 46, and so "TWFu". The uint8_t casts keep bytes
        // above 0x7F from spreading their sign bit.
        uint32_t n = (uint8_t(s[i]) << 16) | (uint8_t(s[i + 1]) << 8) | uint8_t(s[i + 2]);
        for (int k = 3; k >= 0; --k) out += kB64[(n >> (6 * k)) & 63];
    }
    // One or two bytes are left. One byte gives two characters and "==", so "M" becomes "TQ==";
    // two bytes give three characters and "=".
    if (i < s.size()) {
        uint32_t n = uint8_t(s[i]) << 16;
        if (i + 1 < s.size()) n |= uint8_t(s[i + 1]) << 8;
        out += kB64[(n >> 18) & 63];
        out += kB64[(n >> 12) & 63];
        out += i + 1 < s.size() ? kB64[(n >> 6) & 63] : '=';
        out += '=';
    }
    return Str(out);
}

// Go's base64.StdEncoding.DecodeString, quantum by quantum, with its error
// positions; the error's text is the result, as the library gives it.
R B64dec(const Args& a) {
    STR(s, 0);
    std::string out;
    auto bad = [](size_t at) {
        return Str(fmt::format("illegal base64 data at input byte {}", at));
    };
    auto newline = [&](size_t at) { return at < s.size() && (s[at] == '\n' || s[at] == '\r'); };
    size_t si = 0;
    while (si < s.size()) {
        uint32_t quantum[4] = {};
        size_t j = 0;
        bool end = false;
        for (; j < 4; ++j) {
            if (si == s.size()) {
                // Input that ends between quanta is complete. Inside one it is an error, placed
                // `j` characters back: "TWFuTQ" stops at si 6 with j 2 and reports byte 4.
                if (j == 0) return Str(out);
                return bad(si - j);
            }
            char in = s[si++];
            size_t v = kB64.find(in);
            if (v != std::string_view::npos) {
                quantum[j] = static_cast<uint32_t>(v);
                continue;
            }
            if (in == '\n' || in == '\r') {
                // Cancels the loop's ++j, so that a line break takes no place in the quantum. At j
                // == 0 the unsigned value wraps and ++j brings it back to 0.
                --j;
                continue;
            }
            // Padding can only stand in the third or fourth place, since a quantum needs two
            // characters to hold one byte.
            if (in != '=' || j < 2) return bad(si - 1);
            if (j == 2) {  // "==" expected
                while (newline(si)) ++si;
                if (si == s.size()) return bad(s.size());
                if (s[si] != '=') return bad(si - 1);
                ++si;
            }
            while (newline(si)) ++si;
            // Padding ends the data, so only line breaks may follow it.
            if (si < s.size()) return bad(si);
            end = true;
            break;
        }
        uint32_t n = quantum[0] << 18 | quantum[1] << 12 | quantum[2] << 6 | quantum[3];
        // A quantum of `j` characters holds j - 1 bytes: 3 when full, 2 before "=", 1 before "==".
        // "TQ==" has j == 2 and the number 0x4D0000, from which only 0x4D, "M", is written.
        for (size_t k = 0; k + 1 < j || (!end && k < 3); ++k) {
            out += static_cast<char>((n >> (16 - 8 * k)) & 0xFF);
        }
        if (end) break;
    }
    return Str(out);
}

}  // namespace

void AddText(FunctionTable& table) {
    // The two numbers bound the argument count, with -1 for no upper limit. The functions index
    // their arguments up to these counts, so a change to what a function reads needs the same
    // change here.
    table.insert({{"upper", {Upper, 1, 1}},
                  {"lower", {Lower, 1, 1}},
                  {"title", {Title, 1, 1}},
                  {"trim", {Trim, 1, 1}},
                  {"trimPrefix", {TrimPrefix, 2, 2}},
                  {"trimSuffix", {TrimSuffix, 2, 2}},
                  {"replace", {Replace, 3, 3}},
                  {"contains", {Contains, 2, 2}},
                  {"hasPrefix", {HasPrefix, 2, 2}},
                  {"hasSuffix", {HasSuffix, 2, 2}},
                  {"split", {Split, 2, 2}},
                  {"splitList", {SplitList, 2, 2}},
                  {"join", {Join, 2, 2}},
                  {"quote", {QuoteFn, 0, -1}},
                  {"squote", {Squote, 0, -1}},
                  {"substr", {Substr, 3, 3}},
                  {"trunc", {Trunc, 2, 2}},
                  {"repeat", {Repeat, 2, 2}},
                  {"indent", {Indent, 2, 2}},
                  {"nospace", {Nospace, 1, 1}},
                  {"cat", {Cat, 0, -1}},
                  {"toJson", {ToJson, 1, 1}},
                  {"toPrettyJson", {ToPrettyJson, 1, 1}},
                  {"fromJson", {FromJson, 1, 1}},
                  {"b64enc", {B64enc, 1, 1}},
                  {"b64dec", {B64dec, 1, 1}}});
}

}  // namespace rowferry::tmpl::library
