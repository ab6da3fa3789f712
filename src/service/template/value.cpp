/*
 * Turns template values, which wrap a JSON tree or a time, into text in the manner of Go's fmt,
 * strconv, encoding/json and time packages, and reads times and durations back from text. Printing
 * starts from a Spec, the parsed form of one % directive, and goes down by JSON type to the
 * integer, float or string formatter, each of which ends in a common padding step. Times are split
 * into calendar fields and matched against a Go reference layout, one element at a time, by the
 * same splitter for printing and parsing. Code that reads text by code point relies on one UTF-8
 * decoder, and growing output is reported to budget::Bytes along the way.
 */
#include "service/template/value.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iterator>

#include <fmt/format.h>

#include "service/template/budget.h"

namespace rowferry::service::tmpl {

// strconv.Quote, or QuoteToASCII when `asciiOnly`.
std::string QuoteWith(std::string_view s, bool asciiOnly);

namespace {

constexpr int64_t kNanosPerSecond = 1000000000;
// Seconds from 0001-01-01 to 1970-01-01.
constexpr int64_t kZeroTimeSeconds = -62135596800;

}  // namespace

// Decodes one code point at byte i, which must lie inside s, and returns it with the number of
// bytes it took. Malformed input gives U+FFFD with length 1, while a real U+FFFD in the text has
// length 3; callers compare both parts to tell them apart. The length is at least 1, so loops that
// step by it come to an end.
std::pair<char32_t, size_t> DecodeRune(std::string_view s, size_t i) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) return {b, 1};
    // The lead byte tells the length. A lone continuation byte, 0x80 to 0xBF, gets 0 and is
    // refused below together with a sequence cut off by the end of s.
    size_t n = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 0;
    if (n == 0 || b >= 0xF8 || i + n > s.size()) return {0xFFFD, 1};
    // The mask drops the length marker. For the bytes E2 82 AC, n is 3 and the mask 0x0F, so r
    // starts at 2, becomes 0x82 and ends as 0x20AC.
    char32_t r = b & (0x7F >> n);
    for (size_t k = 1; k < n; ++k) {
        auto c = static_cast<unsigned char>(s[i + k]);
        if ((c & 0xC0) != 0x80) return {0xFFFD, 1};
        r = (r << 6) | (c & 0x3F);
    }
    // Smallest code point that needs n bytes, indexed by n. It refuses overlong forms: C0 80
    // decodes to 0, which is below 0x80. Surrogates and values above 0x10FFFF are refused in the
    // same test.
    static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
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
            // The run of typographic spaces ends at 0x200A, so the zero width space 0x200B is not
            // counted as a space.
            return r >= 0x2000 && r <= 0x200A;
    }
}

namespace {

// Decides whether QuoteWith and JsEscape may show a code point as it is. It is a list of
// exceptions: controls, the no-break space, the soft hyphen, the line and paragraph separators and
// the byte order mark. A code point outside the list counts as printable.
bool IsPrint(char32_t r) {
    if (r < 0x20 || r == 0x7F) return false;
    if (r >= 0x80 && r <= 0xA0) return false;
    return r != 0xAD && r != 0x2028 && r != 0x2029 && r != 0xFEFF;
}

// ---- times -------------------------------------------------------------------

struct Civil {
    int64_t year;
    int month, day, hour, minute, second, yday, weekday;
};

// Division that rounds down instead of toward zero, for a positive b. Moments before 1970 need it:
// -1 second over 86400 gives day -1, leaving 86399 seconds, which is 23:59:59 on the day before.
int64_t FloorDiv(int64_t a, int64_t b) {
    return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

// Times are shown within about three billion years of 1970.
constexpr int64_t kMaxSeconds = 100000000000000000;

// Days since 1970-01-01 of a date of the proleptic Gregorian calendar, and back
// (H. Hinnant's algorithms, in 64 bits so that no year wraps around).
int64_t DaysFromCivil(int64_t y, int m, int d) {
    // The year is taken to begin in March, so that the leap day comes last and the month lengths
    // before it follow one formula. January and February therefore belong to the year before.
    y -= m <= 2;
    int64_t era = FloorDiv(y, 400);
    int64_t yoe = y - era * 400;
    // Day within the March-based year. For 1970-01-01 the year is 1969, era 4 and yoe 369; January
    // is month 10, so doy is 306 and doe 135080. Adding 4 * 146097 gives 719468, and taking off
    // that same constant yields day 0.
    int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

Civil ToCivil(const Time& t) {
    // The clamp comes before the addition, so that an extreme t.sec can't overflow when the offset
    // is added. From here on all fields are in local time.
    int64_t local = std::clamp(t.sec, -kMaxSeconds, kMaxSeconds) + t.offset;
    int64_t days = FloorDiv(local, 86400);
    int64_t rem = local - days * 86400;
    int64_t z = days + 719468;
    int64_t era = FloorDiv(z, 146097);
    int64_t doe = z - era * 146097;
    // Undoes the leap days to find the year within the 400-year era: the three corrections stand
    // for the days added every 4 years, left out every 100 and added again at the end of the era.
    int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    int64_t mp = (5 * doy + 2) / 153;
    Civil c{};
    c.day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    c.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    // January and February were counted with the March-based year before them, so the calendar
    // year is one higher.
    c.year = yoe + era * 400 + (c.month <= 2);
    c.hour = static_cast<int>(rem / 3600);
    c.minute = static_cast<int>(rem / 60 % 60);
    c.second = static_cast<int>(rem % 60);
    // Day 0 was a Thursday, hence the 4. The rest is a modulo 7 that stays between 0 and 6 for
    // negative days too: day -5 gives 6, a Saturday.
    c.weekday = static_cast<int>(FloorDiv(days + 4, 7) * -7 + days + 4);
    c.yday = static_cast<int>(days - DaysFromCivil(c.year, 1, 1)) + 1;
    return c;
}

// Offset and abbreviation of the system's own zone at this moment.
Time LocalTime(int64_t sec, int32_t nsec) {
    std::time_t tt = static_cast<std::time_t>(sec);
    std::tm tm{};
    // The UTC values stay in place if localtime_r can't represent the moment.
    Time t{sec, nsec, 0, "UTC"};
    if (localtime_r(&tt, &tm) != nullptr) {
        t.offset = static_cast<int32_t>(tm.tm_gmtoff);
        t.zone = tm.tm_zone != nullptr ? tm.tm_zone : "";
    }
    return t;
}

// Reads a big-endian 32-bit number. The caller has to make sure that four bytes exist at this
// position. Going through uint8_t keeps bytes of 0x80 and above from being sign-extended into the
// higher bits.
uint32_t Be32(const std::string& b, size_t at) {
    return (uint32_t(uint8_t(b[at])) << 24) | (uint32_t(uint8_t(b[at + 1])) << 16) |
           (uint32_t(uint8_t(b[at + 2])) << 8) | uint32_t(uint8_t(b[at + 3]));
}

// A zone of the tz database: the offset and abbreviation in force at `sec`, read
// from the compiled zone file.
std::optional<Time> TzDatabaseTime(std::string_view name, int64_t sec, int32_t nsec) {
    // The name becomes part of a file path, so it may hold only letters, digits and the few signs
    // used in zone names, with no leading slash and no "..".
    bool safe = !name.empty() && name.find("..") == std::string_view::npos && name[0] != '/' &&
                std::all_of(name.begin(), name.end(), [](char c) {
                    return std::isalnum(static_cast<unsigned char>(c)) || c == '/' || c == '_' ||
                           c == '-' || c == '+';
                });
    if (!safe) return std::nullopt;
    std::ifstream in("/usr/share/zoneinfo/" + std::string(name), std::ios::binary);
    std::string b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A file that could not be opened leaves b empty and fails here as well, since the header
    // takes 44 bytes.
    if (b.size() < 44 || b.compare(0, 4, "TZif") != 0) return std::nullopt;
    // Reads the six table sizes out of the header that starts at this position. Used in the file's
    // order: c[3] is the number of transitions, c[4] the number of zone types and c[5] the bytes
    // of abbreviations.
    auto counts = [&](size_t at) {
        std::array<uint32_t, 6> c{};
        for (size_t k = 0; k < 6; ++k) c[k] = Be32(b, at + 20 + 4 * k);
        return c;
    };
    size_t head = 0;
    size_t tsize = 4;
    auto c = counts(head);
    // From version 2 on, the file repeats its data with 64-bit times after the 32-bit block. The
    // first block's length is worked out from its counts so that it can be skipped: each
    // transition takes 4 bytes of time and 1 of type index, each type 6 bytes.
    if (b[4] >= '2') {
        size_t v1 = size_t(c[3]) * 5 + size_t(c[4]) * 6 + c[5] + size_t(c[2]) * 8 + c[1] + c[0];
        head = 44 + v1;
        // The second header must lie within the file before its counts are read.
        if (b.size() < head + 44) return std::nullopt;
        c = counts(head);
        tsize = 8;
    }
    size_t timecnt = c[3], typecnt = c[4], charcnt = c[5];
    // The tables follow one another: transition times, a type index of one byte per transition,
    // the types, then the abbreviations.
    size_t times = head + 44, idx = times + timecnt * tsize, types = idx + timecnt,
           chars = types + typecnt * 6;
    // chars + charcnt is the end of the last table used, so this one test covers the table reads
    // below, provided that the type index is checked too.
    if (typecnt == 0 || b.size() < chars + charcnt) return std::nullopt;
    // Type 0 applies before the first transition. The loop then keeps the type of the latest
    // transition not after sec, which relies on the times being in ascending order.
    size_t type = 0;
    for (size_t k = 0; k < timecnt; ++k) {
        int64_t at =
            tsize == 8
                ? int64_t((uint64_t(Be32(b, times + 8 * k)) << 32) | Be32(b, times + 8 * k + 4))
                : int64_t(int32_t(Be32(b, times + 4 * k)));
        if (at > sec) break;
        type = uint8_t(b[idx + k]);
    }
    // The index comes from the file and may point past the type table.
    if (type >= typecnt) return std::nullopt;
    Time t{sec, nsec, int32_t(Be32(b, types + type * 6)), ""};
    // A type record holds the offset in its first four bytes and, in its sixth, the place of its
    // abbreviation in the character table.
    size_t abbr = uint8_t(b[types + type * 6 + 5]);
    // The abbreviation runs to its terminating zero byte. If the file lacks one, the terminator of
    // b itself ends the copy.
    if (abbr < charcnt) t.zone = std::string(b.c_str() + chars + abbr);
    return t;
}

// Pads with zeros to at least width digits. The sign comes first and isn't counted, so -5 at width
// 2 gives -05. Callers pass calendar fields, parts of offsets and exponents, for which -v fits in
// 64 bits.
void AppendInt(std::string& out, int64_t v, int width) {
    if (v < 0) {
        out += '-';
        v = -v;
    }
    std::string digits = std::to_string(v);
    if (static_cast<int>(digits.size()) < width) out.append(width - digits.size(), '0');
    out += digits;
}

// Indexed by month - 1. The short names are the first three letters, cut from here both when
// printing and when parsing.
constexpr std::array<std::string_view, 12> kMonths = {
    "January", "February", "March",     "April",   "May",      "June",
    "July",    "August",   "September", "October", "November", "December"};
constexpr std::array<std::string_view, 7> kDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                   "Thursday", "Friday", "Saturday"};

// The parts of a Go reference layout.
enum class Std {
    None,
    LongMonth,
    Month,
    NumMonth,
    ZeroMonth,
    LongWeekDay,
    WeekDay,
    Day,
    UnderDay,
    ZeroDay,
    YearDay,
    UnderYearDay,
    Hour,
    Hour12,
    ZeroHour12,
    Minute,
    ZeroMinute,
    Second,
    ZeroSecond,
    LongYear,
    Year,
    PM,
    pm,
    TZ,
    ISO8601TZ,
    ISO8601ColonTZ,
    ISO8601ShortTZ,
    NumTZ,
    NumColonTZ,
    NumShortTZ,
    // Prints as many digits as the layout shows: with .000, 120 milliseconds come out as .120.
    Frac0,
    // Drops trailing zeros, and the separator as well when nothing remains: with .999, 120
    // milliseconds come out as .12.
    Frac9
};

// One step through a layout. Both views point into the layout's text, which has to outlive the
// chunk.
struct Chunk {
    std::string_view prefix;
    Std std = Std::None;
    int digits = 0;  // of fractional seconds
    std::string_view rest;
    char sep = '.';  // before fractional seconds
};

bool StartsWith(std::string_view s, size_t i, std::string_view p) {
    return s.substr(i, p.size()) == p;
}

// The literal text up to the first layout element, the element, and what follows.
Chunk NextChunk(std::string_view l) {
    for (size_t i = 0; i < l.size(); ++i) {
        char c = l[i];
        // Builds the result for an element of n bytes at position i. The current character goes
        // along as the separator, which matters just for fractions, where it is the dot or comma.
        auto hit = [&](Std s, size_t n, int digits = 0) {
            return Chunk{l.substr(0, i), s, digits, l.substr(i + n), c};
        };
        switch (c) {
            case 'J':
                // The full name has to be tried before the short one, which is its prefix;
                // otherwise "January" would be read as "Jan" followed by the literal "uary".
                if (StartsWith(l, i, "January")) return hit(Std::LongMonth, 7);
                if (StartsWith(l, i, "Jan")) return hit(Std::Month, 3);
                break;
            case 'M':
                if (StartsWith(l, i, "Monday")) return hit(Std::LongWeekDay, 6);
                if (StartsWith(l, i, "Mon")) return hit(Std::WeekDay, 3);
                if (StartsWith(l, i, "MST")) return hit(Std::TZ, 3);
                break;
            case '0':
                if (StartsWith(l, i, "002")) return hit(Std::YearDay, 3);
                if (i + 1 < l.size() && l[i + 1] >= '1' && l[i + 1] <= '6') {
                    // Indexed by the second digit: "01" is the month, "02" the day, and so on up
                    // to "06", the two-digit year.
                    static constexpr Std k0x[] = {Std::ZeroMonth,  Std::ZeroDay,    Std::ZeroHour12,
                                                  Std::ZeroMinute, Std::ZeroSecond, Std::Year};
                    return hit(k0x[l[i + 1] - '1'], 2);
                }
                break;
            case '1':
                if (StartsWith(l, i, "15")) return hit(Std::Hour, 2);
                return hit(Std::NumMonth, 1);
            case '2':
                if (StartsWith(l, i, "2006")) return hit(Std::LongYear, 4);
                return hit(Std::Day, 1);
            case '_':
                // In "_2006" the underscore is literal text before a year. Passing over it here
                // lets the next turn of the loop find "2006" at the digit.
                if (StartsWith(l, i, "_2") && !StartsWith(l, i, "_2006")) {
                    return hit(Std::UnderDay, 2);
                }
                if (StartsWith(l, i, "__2")) return hit(Std::UnderYearDay, 3);
                break;
            case '3':
                return hit(Std::Hour12, 1);
            case '4':
                return hit(Std::Minute, 1);
            case '5':
                return hit(Std::Second, 1);
            case 'P':
                if (StartsWith(l, i, "PM")) return hit(Std::PM, 2);
                break;
            case 'p':
                if (StartsWith(l, i, "pm")) return hit(Std::pm, 2);
                break;
            case '-':
                if (StartsWith(l, i, "-0700")) return hit(Std::NumTZ, 5);
                if (StartsWith(l, i, "-07:00")) return hit(Std::NumColonTZ, 6);
                // "-07" is a prefix of "-07:00" and "-0700", so it is tested last. The forms with
                // Z below follow the same order.
                if (StartsWith(l, i, "-07")) return hit(Std::NumShortTZ, 3);
                break;
            case 'Z':
                if (StartsWith(l, i, "Z0700")) return hit(Std::ISO8601TZ, 5);
                if (StartsWith(l, i, "Z07:00")) return hit(Std::ISO8601ColonTZ, 6);
                if (StartsWith(l, i, "Z07")) return hit(Std::ISO8601ShortTZ, 3);
                break;
            case '.':
            case ',':
                if (i + 1 < l.size() && (l[i + 1] == '0' || l[i + 1] == '9')) {
                    char d = l[i + 1];
                    size_t j = i + 1;
                    while (j < l.size() && l[j] == d) ++j;
                    // A run of zeros or nines counts as a fraction only if no other digit follows.
                    // In "15.04" the run is "0" and then comes 4, so the dot stays literal and
                    // "04" is found as the minutes.
                    if (j == l.size() || !std::isdigit(static_cast<unsigned char>(l[j]))) {
                        return hit(d == '0' ? Std::Frac0 : Std::Frac9, j - i,
                                   static_cast<int>(j - i - 1));
                    }
                }
                break;
        }
    }
    // Without an element the whole text is literal and rest is empty, which ends the callers'
    // loops.
    return Chunk{l, Std::None, 0, {}, '.'};
}

// Appends an offset given in seconds, as +hh:mm, +hhmm or +hh. With z set, a zero offset becomes a
// single Z. For example, -19800 gives -05:30 with a colon and -05 in the short form.
void AppendZone(std::string& out, int32_t offset, bool colon, bool shortForm, bool z) {
    if (z && offset == 0) {
        out += 'Z';
        return;
    }
    int32_t m = offset / 60;
    // The sign is written on its own before m is made positive. Taken from the hours it would be
    // lost for -1800, whose m / 60 is 0 but which must give -0030.
    out += m < 0 ? '-' : '+';
    if (m < 0) m = -m;
    AppendInt(out, m / 60, 2);
    if (shortForm) return;
    if (colon) out += ':';
    AppendInt(out, m % 60, 2);
}

// ---- numbers -------------------------------------------------------------------

// Shortest decimal digits of |d| and the position of the decimal point.
struct Digits {
    std::string digits;
    int point = 0;  // digits[0] is worth 10^(point-1)
};

Digits ShortestDigits(double d) {
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, std::fabs(d), std::chars_format::scientific);
    std::string_view s(buf, r.ptr - buf);
    size_t e = s.find('e');
    Digits out;
    for (char c : s.substr(0, e)) {
        if (c != '.') out.digits += c;
    }
    int exp = 0;
    // from_chars accepts a minus but no plus, so a plus has to be stepped over.
    std::from_chars(s.data() + e + (s[e + 1] == '+' ? 2 : 1), s.data() + s.size(), exp);
    out.point = exp + 1;
    while (out.digits.size() > 1 && out.digits.back() == '0') out.digits.pop_back();
    return out;
}

// Scientific form with at least two exponent digits, as in 1.2345e+03. A single digit gets no
// decimal point: 1e+06.
std::string ExpForm(const Digits& g, bool neg) {
    std::string out = neg ? "-" : "";
    out += g.digits[0];
    if (g.digits.size() > 1) out += "." + g.digits.substr(1);
    int exp = g.digits == "0" ? 0 : g.point - 1;
    out += exp < 0 ? "e-" : "e+";
    AppendInt(out, std::abs(exp), 2);
    return out;
}

std::string FixedForm(const Digits& g, bool neg) {
    std::string out = neg ? "-" : "";
    // The decimal point lies left of the digits: 12 with point -3 gives 0.00012.
    if (g.point <= 0) {
        out += "0." + std::string(-g.point, '0') + g.digits;
    } else if (static_cast<size_t>(g.point) >= g.digits.size()) {
        // The number is whole and may need zeros up to the point: 15 with point 4 gives 1500.
        out += g.digits + std::string(g.point - g.digits.size(), '0');
    } else {
        out += g.digits.substr(0, g.point) + "." + g.digits.substr(g.point);
    }
    return out;
}

std::string SpecialFloat(double d) {
    if (std::isnan(d)) return "NaN";
    return d > 0 ? "+Inf" : "-Inf";
}

// ---- fmt -------------------------------------------------------------------------

struct Spec {
    bool minus = false, plus = false, sharp = false, space = false, zero = false;
    int width = -1, prec = -1;
    char verb = 'v';
};

// Last step of the formatters: fills s up to the width, counted in code points and not bytes, so
// that accented text lines up. A longer s is never cut.
std::string Pad(std::string s, const Spec& sp, bool numeric) {
    if (sp.width < 0) return s;
    size_t len = 0;
    for (size_t i = 0; i < s.size(); i += DecodeRune(s, i).second) ++len;
    if (len >= static_cast<size_t>(sp.width)) return s;
    size_t n = sp.width - len;
    // Left alignment is tested first and so wins over zero padding, in whatever order the flags
    // were written.
    if (sp.minus) return s + std::string(n, ' ');
    if (sp.zero) {
        // Zeros go between sign and digits: -5 at width 5 becomes -0005 and not 000-5. Text that
        // isn't a number gets them in front.
        size_t at = numeric && !s.empty() && (s[0] == '-' || s[0] == '+' || s[0] == ' ') ? 1 : 0;
        return s.insert(at, std::string(n, '0'));
    }
    return std::string(n, ' ') + s;
}

// Go's notice for a verb that doesn't suit the value: %d with the text hi gives %!d(string=hi). It
// prints the value with the default spec, whose verb v has a branch for numbers, text, arrays and
// the rest, so this can't call itself without end.
std::string BadVerb(const Spec& sp, const Value& v) {
    if (v.is_nil()) return fmt::format("%!{}(<nil>)", sp.verb);
    return fmt::format("%!{}({}={})", sp.verb, TypeName(v), FormatValue(v));
}

// Formats an integer passed either in n or, if isUnsigned, in u; the other argument is ignored. v
// is there for the notice about a bad verb.
std::string FormatInt(int64_t n, uint64_t u, bool isUnsigned, const Spec& sp, const Value& v) {
    bool neg = !isUnsigned && n < 0;
    // Negating as unsigned also works for the smallest int64, whose magnitude of 2^63 doesn't fit
    // in int64.
    uint64_t mag = isUnsigned ? u : neg ? uint64_t(0) - uint64_t(n) : uint64_t(n);
    std::string body;
    switch (sp.verb) {
        case 'v':
        case 'd':
            body = std::to_string(mag);
            break;
        case 'b':
            body = fmt::format("{:b}", mag);
            break;
        case 'o':
            body = (sp.sharp ? "0" : "") + fmt::format("{:o}", mag);
            break;
        case 'O':
            body = "0o" + fmt::format("{:o}", mag);
            break;
        case 'x':
            body = (sp.sharp ? "0x" : "") + fmt::format("{:x}", mag);
            break;
        case 'X':
            body = (sp.sharp ? "0X" : "") + fmt::format("{:X}", mag);
            break;
        case 'c': {
            std::string s;
            // Encodes the number as UTF-8, with U+FFFD for values beyond Unicode. AppendUtf8
            // depends on this branch. 0x20AC takes the three-byte form E2 82 AC.
            char32_t r = mag > 0x10FFFF ? 0xFFFD : static_cast<char32_t>(mag);
            if (r < 0x80) {
                s += static_cast<char>(r);
            } else if (r < 0x800) {
                s += static_cast<char>(0xC0 | (r >> 6));
                s += static_cast<char>(0x80 | (r & 0x3F));
            } else if (r < 0x10000) {
                s += static_cast<char>(0xE0 | (r >> 12));
                s += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
                s += static_cast<char>(0x80 | (r & 0x3F));
            } else {
                s += static_cast<char>(0xF0 | (r >> 18));
                s += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
                s += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
                s += static_cast<char>(0x80 | (r & 0x3F));
            }
            return Pad(s, sp, false);
        }
        case 'q': {
            // The character is made with a fresh spec, so that width and flags don't get inside
            // the quotes. Quote supplies the escapes and its double quotes are then replaced: 10
            // becomes a newline and is shown as '\n'. The width is applied at the end.
            Spec plain;
            plain.verb = 'c';
            std::string ch = FormatInt(n, u, isUnsigned, plain, v);
            std::string q = Quote(ch);
            return Pad("'" + q.substr(1, q.size() - 2) + "'", sp, false);
        }
        case 'U':
            body = fmt::format("U+{:04X}", mag);
            break;
        default:
            return BadVerb(sp, v);
    }
    // For %d the precision is a least number of digits: 42 with .4 gives 0042. The sign is added
    // afterwards and isn't counted, so -42 gives -0042.
    if (sp.prec >= 0 && body.size() < static_cast<size_t>(sp.prec)) {
        body.insert(0, sp.prec - body.size(), '0');
    }
    // A minus always shows; the plus flag wins over the space flag.
    std::string sign = neg ? "-" : sp.plus ? "+" : sp.space ? " " : "";
    return Pad(sign + body, sp, true);
}

// Go's shortest %v text of a float64.
std::string FormatFloat(double d) {
    if (!std::isfinite(d)) return SpecialFloat(d);
    Digits g = ShortestDigits(d);
    // Power of ten of the first digit, which picks the form: 123456 has 5 and stays fixed, 1000000
    // has 6 and becomes 1e+06, 0.0001 stays fixed and 0.00001 becomes 1e-05.
    int exp = g.digits == "0" ? 0 : g.point - 1;
    bool neg = std::signbit(d);
    return exp < -4 || exp >= 6 ? ExpForm(g, neg) : FixedForm(g, neg);
}

// Formats the magnitude of a finite number and puts the sign on at the end, so that the sign flags
// work alike for all verbs. The sign comes from signbit, which keeps the minus of a negative zero.
std::string FormatDouble(double d, const Spec& sp, const Value& v) {
    std::string body;
    bool neg = std::signbit(d);
    if (!std::isfinite(d)) {
        body = SpecialFloat(d);
        if (body[0] == '+' && !sp.plus) body.erase(0, 1);
        Spec p = sp;
        // Infinities and NaN are padded with spaces even under the zero flag, since 000Inf would
        // make no sense.
        p.zero = false;
        return Pad(body, p, true);
    }
    switch (sp.verb) {
        case 'v':
        case 'g':
        case 'G':
            if (sp.prec < 0) {
                body = FormatFloat(std::fabs(d));
            } else {
                // With %g the precision counts significant digits, of which there must be one, so
                // 0 is treated as 1.
                body = fmt::format("{:.{}g}", std::fabs(d), sp.prec == 0 ? 1 : sp.prec);
            }
            if (sp.verb == 'G') std::transform(body.begin(), body.end(), body.begin(), ::toupper);
            break;
        case 'e':
        case 'E':
            body = fmt::format("{:.{}e}", std::fabs(d), sp.prec < 0 ? 6 : sp.prec);
            if (sp.verb == 'E') std::transform(body.begin(), body.end(), body.begin(), ::toupper);
            break;
        case 'f':
        case 'F':
            body = fmt::format("{:.{}f}", std::fabs(d), sp.prec < 0 ? 6 : sp.prec);
            break;
        case 'x':
        case 'X': {
            // Go's hexadecimal form: 0x1.cp+01, the exponent of at least two digits.
            char buf[64];
            auto r = sp.prec < 0 ? std::to_chars(buf, buf + sizeof buf, std::fabs(d),
                                                 std::chars_format::hex)
                                 : std::to_chars(buf, buf + sizeof buf, std::fabs(d),
                                                 std::chars_format::hex, sp.prec);
            std::string h(buf, r.ptr);
            size_t p = h.find('p');
            // Counts the characters from the p on: 3.5 comes as 1.cp+1, whose tail "p+1" has
            // three, so a zero goes after the sign to give 1.cp+01.
            if (h.size() - p == 3) h.insert(p + 2, "0");
            body = "0x" + h;
            if (sp.verb == 'X') std::transform(body.begin(), body.end(), body.begin(), ::toupper);
            break;
        }
        default:
            return BadVerb(sp, v);
    }
    std::string sign = neg ? "-" : sp.plus ? "+" : sp.space ? " " : "";
    return Pad(sign + body, sp, true);
}

// Go's strconv.CanBackquote.
bool CanBackquote(std::string_view s) {
    for (size_t i = 0; i < s.size();) {
        auto [r, n] = DecodeRune(s, i);
        // Raw text between backquotes has no escapes, so whatever could not stand there as it is
        // rules it out: invalid UTF-8, the backquote itself, the byte order mark and control
        // characters other than tab.
        if ((r == 0xFFFD && n == 1) || r == '`' || r == 0xFEFF || (r < ' ' && r != '\t') ||
            r == 0x7F) {
            return false;
        }
        i += n;
    }
    return true;
}

std::string FormatString(const std::string& s, const Spec& sp, const Value& v) {
    // A precision cuts the text to that many code points first.
    std::string t = s;
    // For %x and %X the precision counts bytes instead and is applied in their branch.
    if (sp.prec >= 0 && sp.verb != 'x' && sp.verb != 'X') {
        size_t i = 0;
        for (int n = 0; i < t.size() && n < sp.prec; ++n) i += DecodeRune(t, i).second;
        t.resize(i);
    }
    switch (sp.verb) {
        case 'v':
            if (sp.sharp) return Pad(Quote(t), sp, false);
            return Pad(t, sp, false);
        case 's':
            return Pad(t, sp, false);
        case 'q':
            if (sp.sharp && CanBackquote(t)) return Pad("`" + t + "`", sp, false);
            return Pad(QuoteWith(t, sp.plus), sp, false);
        case 'x':
        case 'X': {
            std::string out;
            size_t len = sp.prec >= 0 ? std::min(t.size(), static_cast<size_t>(sp.prec)) : t.size();
            for (size_t i = 0; i < len; ++i) {
                if (i > 0 && sp.space) out += ' ';
                // With the space flag the bytes stand apart and each gets the prefix; without it
                // just the first does. The text hi gives 0x68 0x69 for "% #x" and 0x6869 for
                // "%#x".
                if (sp.sharp && (sp.space || i == 0)) out += sp.verb == 'x' ? "0x" : "0X";
                out += fmt::format(fmt::runtime(sp.verb == 'x' ? "{:02x}" : "{:02X}"),
                                   static_cast<unsigned char>(t[i]));
            }
            return Pad(out, sp, false);
        }
        default:
            return BadVerb(sp, v);
    }
}

std::string FormatWith(const Value& v, const Spec& sp);

// Formats one node of owner's tree. Elements and keys are formatted with the same spec as the
// whole, so a width or quoting applies to each of them: %3v of the array 1, 2 gives [  1   2].
std::string FormatJsonWith(const Value& owner, const Json& j, const Spec& sp) {
    // A view of the node that shares owner's hold on the tree, needed for its type name if the
    // verb turns out not to fit.
    Value v = owner.Child(j);
    switch (j.type()) {
        case Json::value_t::null:
            if (sp.verb == 'v') return Pad("<nil>", sp, false);
            return BadVerb(sp, v);
        case Json::value_t::boolean:
            if (sp.verb == 'v' || sp.verb == 't')
                return Pad(j.get<bool>() ? "true" : "false", sp, false);
            return BadVerb(sp, v);
        case Json::value_t::number_integer:
            return FormatInt(j.get<int64_t>(), 0, false, sp, v);
        case Json::value_t::number_unsigned:
            return FormatInt(0, j.get<uint64_t>(), true, sp, v);
        case Json::value_t::number_float:
            return FormatDouble(j.get<double>(), sp, v);
        case Json::value_t::string:
            return FormatString(j.get_ref<const std::string&>(), sp, v);
        case Json::value_t::array: {
            bool goSyntax = sp.verb == 'v' && sp.sharp;  // []interface {}{1, "a"}
            std::string out = goSyntax ? "[]interface {}{" : "[";
            for (size_t i = 0; i < j.size(); ++i) {
                if (i > 0) out += goSyntax ? ", " : " ";
                // In Go syntax a null inside a container is shown with its type, while a null on
                // its own prints as <nil>.
                out += goSyntax && j[i].is_null() ? "interface {}(nil)"
                                                  : FormatJsonWith(owner, j[i], sp);
                // Reported after each element and not once at the end, so that a large array is
                // accounted for while it grows.
                budget::Bytes(out.size());
            }
            return out + (goSyntax ? "}" : "]");
        }
        case Json::value_t::object: {
            bool goSyntax = sp.verb == 'v' && sp.sharp;
            std::string out = goSyntax ? "map[string]interface {}{" : "map[";
            bool first = true;
            for (const auto& [k, e] : j.items()) {
                if (!first) out += goSyntax ? ", " : " ";
                first = false;
                // Keys go through the string formatter with the same spec, so %q quotes them along
                // with the values.
                out +=
                    FormatString(k, sp, Value(Json(k))) + ":" +
                    (goSyntax && e.is_null() ? "interface {}(nil)" : FormatJsonWith(owner, e, sp));
                budget::Bytes(out.size());
            }
            return out + (goSyntax ? "}" : "]");
        }
        default:
            return "";
    }
}

// Entry point for one value and one directive. %T is answered first because it fits any value, and
// times come before the JSON path because a time also carries a JSON string, which would otherwise
// be printed in its place.
std::string FormatWith(const Value& v, const Spec& sp) {
    if (sp.verb == 'T') return Pad(TypeName(v), sp, false);
    if (v.is_time()) {
        if (sp.verb == 'v' || sp.verb == 's') {
            return Pad(FormatTime(v.time(), "2006-01-02 15:04:05.999999999 -0700 MST"), sp, false);
        }
        return BadVerb(sp, v);
    }
    return FormatJsonWith(v, v.json(), sp);
}

// ---- JSON ------------------------------------------------------------------------

Status MarshalTo(std::string& out, const Json& j, bool pretty, int depth) {
    // Starts a new line with two spaces per level when pretty. The size is reported in the compact
    // form too.
    auto newline = [&](int d) {
        if (pretty) out += "\n" + std::string(2 * d, ' ');
        budget::Bytes(out.size());
    };
    switch (j.type()) {
        case Json::value_t::null:
            out += "null";
            return std::nullopt;
        case Json::value_t::boolean:
            out += j.get<bool>() ? "true" : "false";
            return std::nullopt;
        case Json::value_t::number_integer:
            out += std::to_string(j.get<int64_t>());
            return std::nullopt;
        case Json::value_t::number_unsigned:
            out += std::to_string(j.get<uint64_t>());
            return std::nullopt;
        case Json::value_t::number_float: {
            double d = j.get<double>();
            if (!std::isfinite(d)) {
                // JSON has no notation for infinities and NaN, so they fail the whole document.
                return Fail("json: unsupported value: " + SpecialFloat(d));
            }
            double a = std::fabs(d);
            Digits g = ShortestDigits(d);
            // Very small and very large magnitudes take scientific form: 1e20 is written out in
            // full, 1e21 is not. Zero is exempt, although it is below the lower bound.
            if (a != 0 && (a < 1e-6 || a >= 1e21)) {
                std::string e = ExpForm(g, d < 0);
                size_t n = e.size();
                // A single-digit negative exponent loses its padding zero: 1e-07 becomes 1e-7.
                // Positive exponents have at least two digits here, since they start at 21.
                if (n >= 4 && e[n - 4] == 'e' && e[n - 3] == '-' && e[n - 2] == '0')
                    e.erase(n - 2, 1);
                out += e;
            } else {
                out += FixedForm(g, std::signbit(d));
            }
            return std::nullopt;
        }
        case Json::value_t::string: {
            const std::string& s = j.get_ref<const std::string&>();
            out += '"';
            for (size_t i = 0; i < s.size();) {
                auto [r, n] = DecodeRune(s, i);
                bool invalid = r == 0xFFFD && n == 1;
                i += n;
                // Each continue below goes on to the next code point of the loop, so just
                // characters without a short escape reach the test after the switch.
                switch (r) {
                    case '"':
                        out += "\\\"";
                        continue;
                    case '\\':
                        out += "\\\\";
                        continue;
                    case '\n':
                        out += "\\n";
                        continue;
                    case '\r':
                        out += "\\r";
                        continue;
                    case '\t':
                        out += "\\t";
                        continue;
                    case '\b':
                        out += "\\b";
                        continue;
                    case '\f':
                        out += "\\f";
                        continue;
                    default:
                        break;
                }
                // The angle brackets and the ampersand are escaped so that the JSON can stand
                // inside HTML, and U+2028 and U+2029 because older JavaScript takes them for line
                // ends.
                if (r < 0x20 || r == '<' || r == '>' || r == '&' || r == 0x2028 || r == 0x2029 ||
                    invalid) {
                    out += fmt::format("\\u{:04x}", static_cast<uint32_t>(r));
                } else {
                    AppendUtf8(out, r);
                }
            }
            out += '"';
            return std::nullopt;
        }
        case Json::value_t::array: {
            out += '[';
            for (size_t i = 0; i < j.size(); ++i) {
                if (i > 0) out += ',';
                newline(depth + 1);
                if (auto st = MarshalTo(out, j[i], pretty, depth + 1)) return st;
            }
            // An empty array stays [] on one line even when pretty.
            if (!j.empty()) newline(depth);
            out += ']';
            return std::nullopt;
        }
        case Json::value_t::object: {
            out += '{';
            bool first = true;
            for (const auto& [k, e] : j.items()) {
                if (!first) out += ',';
                first = false;
                newline(depth + 1);
                // A key is a plain string and can't fail to marshal, so its status isn't looked
                // at.
                MarshalTo(out, Json(k), false, 0);
                out += pretty ? ": " : ":";
                if (auto st = MarshalTo(out, e, pretty, depth + 1)) return st;
            }
            if (!j.empty()) newline(depth);
            out += '}';
            return std::nullopt;
        }
        default:
            out += "null";
            return std::nullopt;
    }
}

}  // namespace

// ---- times (public) ----------------------------------------------------------------

Time ZeroTime() {
    return Time{kZeroTimeSeconds, 0, 0, "UTC"};
}

// The current moment in the system's zone, with the clock's nanoseconds split into seconds and
// remainder.
Time Now() {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    // Rounding down keeps the remainder between 0 and 999999999 even for a clock set before 1970.
    int64_t sec = FloorDiv(ns, kNanosPerSecond);
    return LocalTime(sec, static_cast<int32_t>(ns - sec * kNanosPerSecond));
}

// The same instant shown in another zone: seconds and nanoseconds stay, while offset and
// abbreviation change.
Time InZone(const Time& t, std::string_view zone) {
    if (zone == "Local") return LocalTime(t.sec, t.nsec);
    if (zone.empty() || zone == "UTC") return Time{t.sec, t.nsec, 0, "UTC"};
    if (auto z = TzDatabaseTime(zone, t.sec, t.nsec)) return *z;
    // A zone that is unknown or whose file can't be read falls back to UTC instead of failing.
    return Time{t.sec, t.nsec, 0, "UTC"};
}

// Prints t by walking through the layout: each turn copies the literal text before the next
// element, then prints that element from the calendar fields. For example, "2006-01-02" yields
// three elements with the dashes as literals between them.
std::string FormatTime(const Time& t, std::string_view layout) {
    Civil c = ToCivil(t);
    std::string out;
    while (!layout.empty()) {
        Chunk ch = NextChunk(layout);
        out += ch.prefix;
        layout = ch.rest;
        // Hour on a 12-hour clock: 0 and 12 give 12, 13 gives 1.
        int h12 = c.hour % 12 == 0 ? 12 : c.hour % 12;
        switch (ch.std) {
            case Std::None:
                break;
            case Std::LongMonth:
                out += kMonths[c.month - 1];
                break;
            case Std::Month:
                out += kMonths[c.month - 1].substr(0, 3);
                break;
            case Std::NumMonth:
                AppendInt(out, c.month, 1);
                break;
            case Std::ZeroMonth:
                AppendInt(out, c.month, 2);
                break;
            case Std::LongWeekDay:
                out += kDays[c.weekday];
                break;
            case Std::WeekDay:
                out += kDays[c.weekday].substr(0, 3);
                break;
            case Std::Day:
                AppendInt(out, c.day, 1);
                break;
            case Std::UnderDay:
                if (c.day < 10) out += ' ';
                AppendInt(out, c.day, 1);
                break;
            case Std::ZeroDay:
                AppendInt(out, c.day, 2);
                break;
            case Std::YearDay:
                AppendInt(out, c.yday, 3);
                break;
            case Std::UnderYearDay:
                // Fills with spaces to three places: day 7 gets two, day 45 one.
                out.append(c.yday < 10 ? 2 : c.yday < 100 ? 1 : 0, ' ');
                AppendInt(out, c.yday, 1);
                break;
            case Std::Hour:
                AppendInt(out, c.hour, 2);
                break;
            case Std::Hour12:
                AppendInt(out, h12, 1);
                break;
            case Std::ZeroHour12:
                AppendInt(out, h12, 2);
                break;
            case Std::Minute:
                AppendInt(out, c.minute, 1);
                break;
            case Std::ZeroMinute:
                AppendInt(out, c.minute, 2);
                break;
            case Std::Second:
                AppendInt(out, c.second, 1);
                break;
            case Std::ZeroSecond:
                AppendInt(out, c.second, 2);
                break;
            case Std::LongYear:
                AppendInt(out, c.year, 4);
                break;
            case Std::Year:
                // The second modulo keeps the result between 0 and 99 for years below zero.
                AppendInt(out, ((c.year % 100) + 100) % 100, 2);
                break;
            case Std::PM:
                out += c.hour >= 12 ? "PM" : "AM";
                break;
            case Std::pm:
                out += c.hour >= 12 ? "pm" : "am";
                break;
            case Std::TZ:
                // A time parsed from a bare numeric offset may have no abbreviation, and then the
                // offset is printed instead, as in +0200.
                if (!t.zone.empty()) {
                    out += t.zone;
                } else {
                    AppendZone(out, t.offset, false, false, false);
                }
                break;
            case Std::ISO8601TZ:
                AppendZone(out, t.offset, false, false, true);
                break;
            case Std::ISO8601ColonTZ:
                AppendZone(out, t.offset, true, false, true);
                break;
            case Std::ISO8601ShortTZ:
                AppendZone(out, t.offset, false, true, true);
                break;
            case Std::NumTZ:
                AppendZone(out, t.offset, false, false, false);
                break;
            case Std::NumColonTZ:
                AppendZone(out, t.offset, true, false, false);
                break;
            case Std::NumShortTZ:
                AppendZone(out, t.offset, false, true, false);
                break;
            case Std::Frac0:
            case Std::Frac9: {
                // Nine digits with leading zeros, cut and not rounded: 999999999 nanoseconds under
                // .000 give .999, so the seconds never need a carry.
                std::string frac = fmt::format("{:09d}", t.nsec).substr(0, ch.digits);
                if (ch.std == Std::Frac9) {
                    while (!frac.empty() && frac.back() == '0') frac.pop_back();
                    if (frac.empty()) break;
                }
                out += ch.sep + frac;
                break;
            }
        }
    }
    return out;
}

namespace {

// Reads an unsigned decimal of `min` to `max` digits at the front of `v`.
std::optional<int64_t> TakeNumber(std::string_view& v, size_t min, size_t max) {
    size_t n = 0;
    while (n < v.size() && n < max && std::isdigit(static_cast<unsigned char>(v[n]))) ++n;
    // With too few digits v is left untouched. Callers ask for at most four digits, so the
    // conversion can't overflow.
    if (n < min) return std::nullopt;
    int64_t x = 0;
    std::from_chars(v.data(), v.data() + n, x);
    v.remove_prefix(n);
    return x;
}

// Matches one of the names at the front of v without regard to case, removes it and returns its
// index. len cuts the names to their short form; 0 takes them whole.
std::optional<int> TakeName(std::string_view& v, const auto& names, size_t len) {
    for (size_t k = 0; k < names.size(); ++k) {
        std::string_view name = len ? names[k].substr(0, len) : names[k];
        if (v.size() >= name.size() &&
            std::equal(name.begin(), name.end(), v.begin(), [](char a, char b) {
                return std::tolower(static_cast<unsigned char>(a)) ==
                       std::tolower(static_cast<unsigned char>(b));
            })) {
            v.remove_prefix(name.size());
            return static_cast<int>(k);
        }
    }
    return std::nullopt;
}

// Reads a signed offset in seconds: -05:30 gives -(5 * 3600 + 30 * 60) = -19800. On failure part
// of v may already be consumed, which does no harm because ParseTime then gives up.
std::optional<int32_t> TakeOffset(std::string_view& v, bool colon, bool shortForm) {
    if (v.empty() || (v[0] != '+' && v[0] != '-')) return std::nullopt;
    int sign = v[0] == '-' ? -1 : 1;
    v.remove_prefix(1);
    auto h = TakeNumber(v, 2, 2);
    if (!h) return std::nullopt;
    int64_t m = 0;
    if (!shortForm) {
        if (colon) {
            if (v.empty() || v[0] != ':') return std::nullopt;
            v.remove_prefix(1);
        }
        auto mm = TakeNumber(v, 2, 2);
        if (!mm) return std::nullopt;
        m = *mm;
    }
    return static_cast<int32_t>(sign * (*h * 3600 + m * 60));
}

// Reads a dot or comma with digits after it as nanoseconds. Without a digit after the separator
// nothing is consumed.
std::optional<int32_t> TakeFraction(std::string_view& v) {
    if (v.size() < 2 || (v[0] != '.' && v[0] != ',') ||
        !std::isdigit(static_cast<unsigned char>(v[1]))) {
        return std::nullopt;
    }
    v.remove_prefix(1);
    // Value of the first digit: .5 gives 500000000. After the ninth digit scale is 0, so further
    // digits are consumed but add nothing.
    int32_t ns = 0, scale = 100000000;
    while (!v.empty() && std::isdigit(static_cast<unsigned char>(v[0]))) {
        ns += (v[0] - '0') * scale;
        scale /= 10;
        v.remove_prefix(1);
    }
    return ns;
}

}  // namespace

// Reads text by walking through the layout as FormatTime does: literals must match exactly and
// each element consumes its part of the text. Fields missing from the layout keep the defaults
// below. zone applies when the text names no offset of its own. A mismatch, leftover text or an
// impossible date gives an empty result.
std::optional<Time> ParseTime(std::string_view layout, std::string_view text,
                              std::string_view zone) {
    int64_t yr = 1;
    int64_t mon = 1, dd = 1, hh = 0, mi = 0, ss = 0;
    int32_t nsec = 0;
    // Kept aside until the end, since the AM or PM mark may stand before the hour.
    bool pm = false, pmSet = false;
    std::optional<int32_t> offset;
    std::string zoneName;
    std::string_view v = text;
    while (!layout.empty()) {
        Chunk ch = NextChunk(layout);
        if (v.substr(0, ch.prefix.size()) != ch.prefix) return std::nullopt;
        v.remove_prefix(ch.prefix.size());
        layout = ch.rest;
        std::optional<int64_t> n;
        // Two ways out: continue is for elements that have checked themselves, while break leads
        // to the common test of n after the switch.
        switch (ch.std) {
            case Std::None:
                continue;
            case Std::LongMonth:
            case Std::Month: {
                auto k = TakeName(v, kMonths, ch.std == Std::Month ? 3 : 0);
                if (!k) return std::nullopt;
                mon = *k + 1;
                continue;
            }
            case Std::LongWeekDay:
            case Std::WeekDay:
                if (!TakeName(v, kDays, ch.std == Std::WeekDay ? 3 : 0)) return std::nullopt;
                continue;
            case Std::NumMonth:
                n = TakeNumber(v, 1, 2);
                // The 0 is just a filler: when no number was read, the test after the switch ends
                // the parse.
                mon = n.value_or(0);
                break;
            case Std::ZeroMonth:
                n = TakeNumber(v, 2, 2);
                mon = n.value_or(0);
                break;
            case Std::UnderDay:
                if (!v.empty() && v[0] == ' ') v.remove_prefix(1);
                [[fallthrough]];
            case Std::Day:
                n = TakeNumber(v, 1, 2);
                dd = n.value_or(0);
                break;
            case Std::ZeroDay:
                n = TakeNumber(v, 2, 2);
                dd = n.value_or(0);
                break;
            case Std::UnderYearDay:
                while (v.size() > 1 && v[0] == ' ') v.remove_prefix(1);
                n = TakeNumber(v, 1, 3);
                break;
            case Std::YearDay:
                n = TakeNumber(v, 3, 3);
                break;
            case Std::Hour:
                n = TakeNumber(v, 2, 2);
                hh = n.value_or(0);
                break;
            case Std::Hour12:
                n = TakeNumber(v, 1, 2);
                hh = n.value_or(0);
                break;
            case Std::ZeroHour12:
                n = TakeNumber(v, 2, 2);
                hh = n.value_or(0);
                break;
            case Std::Minute:
                n = TakeNumber(v, 1, 2);
                mi = n.value_or(0);
                break;
            case Std::ZeroMinute:
                n = TakeNumber(v, 2, 2);
                mi = n.value_or(0);
                break;
            case Std::Second:
            case Std::ZeroSecond:
                n = TakeNumber(v, ch.std == Std::Second ? 1 : 2, 2);
                ss = n.value_or(0);
                // As in Go, seconds may carry a fraction that the layout doesn't mention. If the
                // next layout element is itself a fraction, it is left for that element to read.
                if (NextChunk(layout).std != Std::Frac0 && NextChunk(layout).std != Std::Frac9) {
                    if (auto f = TakeFraction(v)) nsec = *f;
                }
                break;
            case Std::LongYear:
                n = TakeNumber(v, 4, 4);
                yr = n.value_or(0);
                break;
            case Std::Year:
                n = TakeNumber(v, 2, 2);
                // Two digits are placed between 1969 and 2068: 69 gives 1969 and 68 gives 2068.
                yr = n.value_or(0) + (n.value_or(0) >= 69 ? 1900 : 2000);
                break;
            case Std::PM:
            case Std::pm:
                if (v.size() < 2) return std::nullopt;
                pm = v[0] == 'P' || v[0] == 'p';
                if (!pm && v[0] != 'A' && v[0] != 'a') return std::nullopt;
                pmSet = true;
                v.remove_prefix(2);
                continue;
            case Std::TZ: {
                size_t k = 0;
                while (k < v.size() && std::isupper(static_cast<unsigned char>(v[k]))) ++k;
                if (k < 3) return std::nullopt;
                zoneName = std::string(v.substr(0, k));
                v.remove_prefix(k);
                continue;
            }
            case Std::ISO8601TZ:
            case Std::ISO8601ColonTZ:
            case Std::ISO8601ShortTZ:
                // A layout element with Z accepts either the letter or a numeric offset; the
                // latter falls through to the numeric forms.
                if (!v.empty() && v[0] == 'Z') {
                    v.remove_prefix(1);
                    offset = 0;
                    continue;
                }
                [[fallthrough]];
            case Std::NumTZ:
            case Std::NumColonTZ:
            case Std::NumShortTZ: {
                bool colon = ch.std == Std::NumColonTZ || ch.std == Std::ISO8601ColonTZ;
                bool shortForm = ch.std == Std::NumShortTZ || ch.std == Std::ISO8601ShortTZ;
                offset = TakeOffset(v, colon, shortForm);
                if (!offset) return std::nullopt;
                continue;
            }
            case Std::Frac0:
            case Std::Frac9: {
                auto f = TakeFraction(v);
                if (!f) {
                    // A fraction of nines is optional in the text, one of zeros is required.
                    if (ch.std == Std::Frac0) return std::nullopt;
                    continue;
                }
                nsec = *f;
                continue;
            }
        }
        if (!n) return std::nullopt;
    }
    if (!v.empty()) return std::nullopt;
    if (pmSet) {
        if (hh < 1 || hh > 12) return std::nullopt;
        // 12 PM stays 12 and 12 AM becomes 0; the other afternoon hours move up by 12.
        if (pm && hh < 12) hh += 12;
        if (!pm && hh == 12) hh = 0;
    }
    if (mon < 1 || mon > 12 || dd < 1 || hh > 23 || mi > 59 || ss > 59) {
        return std::nullopt;
    }
    // Length of the month as the distance between its first day and the first day of the next,
    // which takes care of leap years: 29 for February 2024. December looks to January of the
    // following year.
    int64_t monthDays = DaysFromCivil(mon == 12 ? yr + 1 : yr, mon == 12 ? 1 : mon + 1, 1) -
                        DaysFromCivil(yr, mon, 1);
    if (dd > monthDays) return std::nullopt;
    int64_t local = DaysFromCivil(yr, static_cast<int>(mon), static_cast<int>(dd)) * 86400 +
                    hh * 3600 + mi * 60 + ss;
    if (offset) {
        // The text gave its own offset, so the instant is settled: local time minus offset. zone
        // can't move it any more.
        Time t{local - *offset, nsec, *offset, ""};
        if (*offset == 0 && zoneName.empty()) t.zone = "UTC";
        Time z = InZone(t, zone);
        // The abbreviation is borrowed from zone if its offset at that instant is the same: +02:00
        // in July with Europe/Berlin gets CEST. Otherwise the name stays as it was, and printing
        // shows the number.
        if (z.offset == *offset) t.zone = z.zone;
        return t;
    }
    if (zoneName == "UTC") return Time{local, nsec, 0, "UTC"};
    // The zone's offset at this wall time: its offset one guess away, checked once more.
    Time guess = InZone(Time{local, nsec, 0, ""}, zone);
    // Example with New York, 2024-03-10 at 03:30, just after the clocks went forward. Taken as UTC
    // the guess falls on the evening before, offset -5 hours; that leads to 08:30 UTC, where the
    // offset is -4 hours; the second pass with -4 gives 07:30 UTC, which is 03:30 local.
    Time t = InZone(Time{local - guess.offset, nsec, 0, ""}, zone);
    t = InZone(Time{local - t.offset, nsec, 0, ""}, zone);
    // An abbreviation that zone doesn't use at that time is kept as a name with offset zero, since
    // the letters alone don't tell an offset.
    if (!zoneName.empty() && t.zone != zoneName) return Time{local, nsec, 0, zoneName};
    return t;
}

// Reads a Go duration, a sum of numbers with units, as nanoseconds: 1h30m gives 5400000000000. The
// sign stands once in front and covers the whole sum.
std::optional<int64_t> ParseDuration(std::string_view s) {
    if (s.empty()) return std::nullopt;
    bool neg = false;
    if (s[0] == '-' || s[0] == '+') {
        neg = s[0] == '-';
        s.remove_prefix(1);
    }
    // Zero is the one number accepted without a unit.
    if (s == "0") return 0;
    if (s.empty()) return std::nullopt;
    long double total = 0;
    while (!s.empty()) {
        size_t k = 0;
        while (k < s.size() && (std::isdigit(static_cast<unsigned char>(s[k])) || s[k] == '.')) ++k;
        if (k == 0 || s.substr(0, k) == ".") return std::nullopt;
        // strtold needs a terminated string, which a view doesn't guarantee, hence the copy.
        long double num = std::strtold(std::string(s.substr(0, k)).c_str(), nullptr);
        s.remove_prefix(k);
        // Microseconds have three spellings: with the letter u, with the micro sign U+00B5 and
        // with the Greek mu U+03BC.
        static constexpr std::pair<std::string_view, int64_t> kUnits[] = {
            {"ns", 1},
            {"us", 1000},
            {"\xC2\xB5s", 1000},
            {"\xCE\xBCs", 1000},
            {"ms", 1000000},
            {"s", kNanosPerSecond},
            {"m", 60 * kNanosPerSecond},
            {"h", 3600 * kNanosPerSecond}};
        const std::pair<std::string_view, int64_t>* unit = nullptr;
        // The longest matching unit wins, because "m" also matches the start of "ms".
        for (const auto& u : kUnits) {
            if (s.substr(0, u.first.size()) == u.first &&
                (unit == nullptr || u.first.size() > unit->first.size())) {
                unit = &u;
            }
        }
        if (unit == nullptr) return std::nullopt;
        s.remove_prefix(unit->first.size());
        total += num * unit->second;
    }
    // A little below the int64 limit of about 9.22e18, so that rounding and negating can't
    // overflow.
    if (total > 9.2e18L) return std::nullopt;
    auto ns = static_cast<int64_t>(std::llround(total));
    return neg ? -ns : ns;
}

// ---- values --------------------------------------------------------------------

Value Value::Borrow(const Json& j) {
    Value v;
    v.j_ = std::shared_ptr<const Json>(std::shared_ptr<const Json>(), &j);
    return v;
}

// A time also carries its text as a JSON string, for code that looks at json(). The text is made
// before t is moved away; since members are initialized in the order of their declaration, j_ has
// to be declared before t_.
Value::Value(Time t)
    : j_(std::make_shared<const Json>(FormatTime(t, "2006-01-02T15:04:05.999999999Z07:00"))),
      t_(std::move(t)) {}

const Json& Value::json() const {
    // A value without a tree reads as null. The shared static lets the method return a reference
    // in that case too.
    static const Json kNull;
    return j_ ? *j_ : kNull;
}

// A value for a node inside this value's tree. It points at j but shares ownership of the whole
// tree, so it keeps the tree alive without copying it. The child of a borrowed value owns nothing,
// just like its parent.
Value Value::Child(const Json& j) const {
    Value v;
    v.j_ = std::shared_ptr<const Json>(j_, &j);
    return v;
}

// Estimates the size and nesting of j, with a flat cost for each value plus the bytes of strings
// and keys: {"ab":"xyz"} adds 16 + 2 + 16 + 3 = 37 bytes and has depth 2. It stops soon after a
// limit is passed, so beyond a limit the numbers are lower bounds and good just for the
// comparison.
Extent Measure(const Json& j, size_t maxBytes, int maxDepth) {
    constexpr size_t kValueBytes = 16;
    Extent e;
    // A list of pending nodes instead of recursion, so that a deeply nested tree can't exhaust the
    // call stack while it is being measured.
    std::vector<std::pair<const Json*, int>> todo = {{&j, 1}};
    while (!todo.empty() && e.bytes <= maxBytes && e.depth <= maxDepth) {
        auto [v, depth] = todo.back();
        todo.pop_back();
        e.bytes += kValueBytes;
        e.depth = std::max(e.depth, depth);
        if (v->is_string()) {
            e.bytes += v->get_ref<const std::string&>().size();
        } else if (v->is_object()) {
            for (const auto& [k, m] : v->items()) {
                e.bytes += k.size();
                todo.emplace_back(&m, depth + 1);
            }
        } else if (v->is_array()) {
            for (const auto& m : *v) todo.emplace_back(&m, depth + 1);
        }
    }
    return e;
}

std::string TypeName(const Value& v) {
    // Asked first, because a time also holds a JSON string and would pass for one.
    if (v.is_time()) return "time.Time";
    switch (v.json().type()) {
        case Json::value_t::null:
            return "<nil>";
        case Json::value_t::boolean:
            return "bool";
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
            return "int";
        case Json::value_t::number_float:
            return "float64";
        case Json::value_t::string:
            return "string";
        case Json::value_t::array:
            return "[]interface {}";
        case Json::value_t::object:
            return "map[string]interface {}";
        default:
            return "<nil>";
    }
}

std::string FormatValue(const Value& v) {
    return FormatWith(v, Spec{});
}

// As in Go, a space goes between two neighbours only when neither is a string: the arguments a, 1,
// 2 give "a1 2". Times don't count as strings here, in spite of their JSON text.
std::string Sprint(const std::vector<Value>& args) {
    std::string out;
    for (size_t i = 0; i < args.size(); ++i) {
        bool isString = args[i].json().is_string() && !args[i].is_time();
        if (i > 0 && !isString && !(args[i - 1].json().is_string() && !args[i - 1].is_time())) {
            out += ' ';
        }
        out += FormatValue(args[i]);
    }
    return out;
}

std::string Sprintln(const std::vector<Value>& args) {
    std::string out;
    for (size_t i = 0; i < args.size(); ++i) {
        if (i > 0) out += ' ';
        out += FormatValue(args[i]);
    }
    return out + "\n";
}

// Formats by a Go format string. Each directive is read in a fixed order: flags, width, precision,
// verb, with an optional argument index before each of the last three. Mistakes don't fail the
// call but leave a notice such as %!d(MISSING) in the output.
std::string Sprintf(std::string_view f, const std::vector<Value>& args) {
    std::string out;
    size_t next = 0;
    bool reordered = false;  // by an argument index: no complaint about extra arguments
    for (size_t i = 0; i < f.size();) {
        if (f[i] != '%') {
            out += f[i++];
            continue;
        }
        ++i;
        Spec sp;
        for (; i < f.size(); ++i) {
            char c = f[i];
            if (c == '-') {
                sp.minus = true;
            } else if (c == '+') {
                sp.plus = true;
            } else if (c == '#') {
                sp.sharp = true;
            } else if (c == ' ') {
                sp.space = true;
            } else if (c == '0') {
                // Zero padding is ignored once a minus was seen. For the opposite order Pad makes
                // the same choice.
                sp.zero = !sp.minus;
            } else {
                break;
            }
        }
        // An explicit argument index "[n]" picks the next argument to use.
        bool goodIndex = true;
        // Moves next to the argument named by "[n]", counted from 1, if an index stands here. In
        // "%[2]*[1]d" the width comes from the second argument and the number from the first.
        auto index = [&] {
            if (i >= f.size() || f[i] != '[') return;
            reordered = true;
            size_t close = f.find(']', i);
            int64_t n = 0;
            auto r = std::from_chars(f.data() + i + 1, f.data() + std::min(close, f.size()), n);
            // The digits must reach right up to the bracket, so "[1x]" is refused, as are 0 and
            // numbers beyond the arguments. Reading goes on after the bracket, so that the notice
            // can still name the verb.
            if (close == std::string_view::npos || r.ptr != f.data() + close || n < 1 ||
                static_cast<size_t>(n) > args.size()) {
                goodIndex = false;
                i = close == std::string_view::npos ? f.size() : close + 1;
                return;
            }
            next = static_cast<size_t>(n - 1);
            i = close + 1;
        };
        // Widths and precisions above a million are refused, as Go's fmt does.
        constexpr int kTooLarge = 1000000;
        // Reads a width or precision, written as digits or as * for the next argument. Without
        // either, into keeps its value.
        auto number = [&](int& into, const char* bad) {
            index();
            if (i < f.size() && f[i] == '*') {
                ++i;
                // With no argument left w is null, which isn't an integer, so this ends in the
                // same notice as an argument of the wrong type.
                const Json& w = next < args.size() ? args[next].json() : Json();
                if (w.is_number_integer() && w.get<int64_t>() >= -kTooLarge &&
                    w.get<int64_t>() <= kTooLarge) {
                    into = static_cast<int>(args[next].json().get<int64_t>());
                } else {
                    out += bad;
                }
                ++next;
                return;
            }
            size_t start = i;
            while (i < f.size() && std::isdigit(static_cast<unsigned char>(f[i]))) ++i;
            if (i > start) {
                // from_chars leaves n as it is when the digits overflow, so starting above the
                // limit makes such a number count as too large.
                int64_t n = kTooLarge + 1;
                std::from_chars(f.data() + start, f.data() + i, n);
                if (n > kTooLarge) {
                    out += bad;
                } else {
                    into = static_cast<int>(n);
                }
            }
        };
        number(sp.width, "%!(BADWIDTH)");
        // A negative width, which can come only from an argument, asks for left alignment: -8
        // means 8 with the minus flag.
        if (sp.width < -1) {
            sp.minus = true;
            sp.width = -sp.width;
        }
        if (i < f.size() && f[i] == '.') {
            ++i;
            // A dot without digits means precision 0.
            sp.prec = 0;
            number(sp.prec, "%!(BADPREC)");
            if (sp.prec < 0) sp.prec = -1;
        }
        index();
        if (i >= f.size()) {
            out += "%!(NOVERB)";
            break;
        }
        auto [r, n] = DecodeRune(f, i);
        i += n;
        // A literal percent sign uses up no argument, so it is handled before the checks on
        // arguments.
        if (r == '%') {
            out += '%';
            continue;
        }
        sp.verb = static_cast<char>(r);
        if (r >= 0x80) {
            sp.verb = '?';
        }
        if (!goodIndex) {
            out += "%!" + std::string(f.substr(i - n, n)) + "(BADINDEX)";
            continue;
        }
        if (next >= args.size()) {
            out += "%!" + std::string(f.substr(i - n, n)) + "(MISSING)";
            continue;
        }
        const Value& a = args[next++];
        if (sp.verb == 'v') sp.plus = false;  // %+v prints numbers without a sign
        out += FormatWith(a, sp);
        budget::Bytes(out.size());
    }
    // Arguments left over are listed with type and value: one spare 3 gives %!(EXTRA int=3).
    if (!reordered && next < args.size()) {
        out += "%!(EXTRA ";
        for (size_t k = next; k < args.size(); ++k) {
            if (k > next) out += ", ";
            out += TypeName(args[k]) + "=" + FormatValue(args[k]);
        }
        out += ")";
    }
    return out;
}

std::string Quote(std::string_view s) {
    return QuoteWith(s, false);
}

std::string QuoteWith(std::string_view s, bool asciiOnly) {
    std::string out = "\"";
    for (size_t i = 0; i < s.size();) {
        auto [r, n] = DecodeRune(s, i);
        bool invalid = r == 0xFFFD && n == 1;
        if (invalid) {
            // An invalid byte is shown by its own value and not as U+FFFD, so the quoted text
            // still tells which byte it was.
            out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
            i += n;
            continue;
        }
        i += n;
        switch (r) {
            case '"':
                out += "\\\"";
                continue;
            case '\\':
                out += "\\\\";
                continue;
            case '\a':
                out += "\\a";
                continue;
            case '\b':
                out += "\\b";
                continue;
            case '\f':
                out += "\\f";
                continue;
            case '\n':
                out += "\\n";
                continue;
            case '\r':
                out += "\\r";
                continue;
            case '\t':
                out += "\\t";
                continue;
            case '\v':
                out += "\\v";
                continue;
            default:
                break;
        }
        if (IsPrint(r) && !(asciiOnly && r >= 0x80)) {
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

// Returns either the complete JSON or the error; text written before a failure is dropped.
Result<std::string> MarshalJson(const Json& j, bool pretty) {
    std::string out;
    if (auto st = MarshalTo(out, j, pretty, 0)) return *st;
    return out;
}

// Copies j with its numbers turned into doubles, the type that Go uses when it decodes JSON
// without a target type. Integers beyond 2^53 may be rounded, and large ones then print with an
// exponent: 1000000 comes out as 1e+06.
Json FloatNumbers(const Json& j) {
    if (j.is_number()) return Json(j.get<double>());
    if (j.is_array()) {
        Json out = Json::array();
        for (const auto& e : j) out.push_back(FloatNumbers(e));
        return out;
    }
    if (j.is_object()) {
        Json out = Json::object();
        for (const auto& [k, e] : j.items()) out[k] = FloatNumbers(e);
        return out;
    }
    return j;
}

// Borrows the encoder of the %c verb. The empty value is there for the signature, as it is read
// just for a bad verb.
void AppendUtf8(std::string& out, char32_t r) {
    Spec sp;
    sp.verb = 'c';
    out += FormatInt(static_cast<int64_t>(r), 0, false, sp, Value());
}

std::string HtmlEscape(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    // Working byte by byte is enough, because the bytes of a multi-byte UTF-8 character are all
    // 0x80 or above and can't be mistaken for one of these.
    for (char c : s) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&#34;";
                break;
            case '\'':
                out += "&#39;";
                break;
            case '\0':
                // A zero byte is replaced by U+FFFD, written here as its three UTF-8 bytes.
                out += "\xEF\xBF\xBD";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// Escapes text for use inside a JavaScript string literal. Angle brackets, the ampersand and the
// equals sign are escaped too, so that the literal can't be read as markup when the script stands
// in an HTML page.
std::string JsEscape(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size();) {
        auto [r, n] = DecodeRune(s, i);
        switch (r) {
            case '\\':
                out += "\\\\";
                break;
            case '\'':
                out += "\\'";
                break;
            case '"':
                out += "\\\"";
                break;
            case '<':
                out += "\\u003C";
                break;
            case '>':
                out += "\\u003E";
                break;
            case '&':
                out += "\\u0026";
                break;
            case '=':
                out += "\\u003D";
                break;
            default:
                if (r < ' ') {
                    out += fmt::format("\\u{:04X}", static_cast<uint32_t>(r));
                } else if (r < 0x80 || IsPrint(r)) {
                    // Copies the original bytes and not the decoded code point, so an invalid byte
                    // passes through unchanged.
                    out.append(s.substr(i, n));
                } else {
                    // Four digits are enough, since the code points above 0x7F that IsPrint
                    // refuses lie below 0x10000.
                    out += fmt::format("\\u{:04X}", static_cast<uint32_t>(r));
                }
        }
        i += n;
    }
    return out;
}

// Escapes bytes, not code points, so a character of two UTF-8 bytes gives two escapes: é becomes
// %C3%A9. A space becomes a plus, as in form data.
std::string QueryEscape(std::string_view s) {
    std::string out;
    for (unsigned char c : s) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else if (c == ' ') {
            out += '+';
        } else {
            out += fmt::format("%{:02X}", c);
        }
    }
    return out;
}

// Prints numbers as Go would after decoding j, which is why they pass through FloatNumbers first.
std::string FormatJson(const Json& j) {
    return FormatValue(Value(FloatNumbers(j)));
}

// Takes the full %v path and so gives the same text as a float inside a template value. The helper
// of the same name in the unnamed namespace serves as a step on that path.
std::string FormatFloat(double d) {
    return FormatValue(Value(Json(d)));
}

}  // namespace rowferry::service::tmpl
