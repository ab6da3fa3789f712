/*
 * Converts between seconds since 1970 and calendar fields, and on that basis formats and parses
 * times by Go reference layouts; it also reads duration texts. FormatTime and ParseTime both walk
 * the layout with NextChunk, which splits off literal text and one element per step. Numeric and
 * zone elements are driven by two shared tables, and the rest by a switch in each function.
 * ToCivil turns an instant into fields for display, while DaysFromCivil turns parsed fields back
 * into days. InZone supplies offsets and zone names without moving the instant, and parsing
 * reports failure as an empty optional.
 */
#include "template/datetime.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cmath>
#include <ctime>
#include <iterator>
#include <utility>

#include <fmt/format.h>

#include "template/digits.h"
#include "template/zoneinfo.h"

namespace rowferry::tmpl {

namespace {

constexpr int64_t kNanosPerSecond = 1000000000;
// Seconds from 0001-01-01 to 1970-01-01.
constexpr int64_t kZeroTimeSeconds = -62135596800;

// The parts of a date and a time of day.
struct Civil {
    // These defaults make a valid date, so a layout that names only a time of day parses to that
    // time on 0001-01-01.
    int64_t year = 1, month = 1, day = 1, hour = 0, minute = 0, second = 0;
    // ToCivil fills these: hour12 runs from 1 to 12, yday starts at 1 and weekday at 0 for Sunday.
    // ParseTime leaves them alone.
    int64_t hour12 = 0, shortYear = 0, yday = 0, weekday = 0;  // only shown
};

// Division in C++ rounds towards zero, so one is taken off when there is a remainder and the signs
// differ. FloorDiv(-1, 86400) is -1, which puts the second before 1970 on day -1 with 86399
// seconds left over, not on day 0.
int64_t FloorDiv(int64_t a, int64_t b) {
    return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

// Times are shown within about three billion years of 1970.
constexpr int64_t kMaxSeconds = 100000000000000000;

// Days since 1970-01-01 of a date of the proleptic Gregorian calendar, and back
// (H. Hinnant's algorithms, in 64 bits so that no year wraps around).
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
    // The year is counted from March, so January and February belong to the year before and a leap
    // day comes last.
    y -= m <= 2;
    int64_t era = FloorDiv(y, 400);
    int64_t yoe = y - era * 400;
    // With March as month 0, (153 * month + 2) / 5 is the number of days before that month: April,
    // month 1, gives 155 / 5 = 31.
    int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // An era of 400 years has 146097 days, and 719468 moves day 0 to 1970-01-01. For that date y
    // is 1969, era 4, yoe 369 and doy 306, so doe is 135080 and 584388 + 135080 - 719468 = 0.
    return era * 146097 + doe - 719468;
}

Civil ToCivil(const Time& t) {
    // Adding the offset makes all the fields below wall-clock values. The clamp comes first, so
    // the sum cannot overflow; an instant beyond the limit is shown as the limit.
    int64_t local = std::clamp(t.sec, -kMaxSeconds, kMaxSeconds) + t.offset;
    int64_t days = FloorDiv(local, 86400);
    int64_t rem = local - days * 86400;
    int64_t z = days + 719468;
    int64_t era = FloorDiv(z, 146097);
    int64_t doe = z - era * 146097;
    // The three corrections take out the leap days, so that dividing by 365 gives a year of the
    // era from 0 to 399.
    int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    int64_t mp = (5 * doy + 2) / 153;
    Civil c;
    c.day = doy - (153 * mp + 2) / 5 + 1;
    c.month = mp < 10 ? mp + 3 : mp - 9;
    // Undoes the March-based year: January and February belong to the next calendar year.
    c.year = yoe + era * 400 + (c.month <= 2);
    c.hour = rem / 3600;
    c.minute = rem / 60 % 60;
    c.second = rem % 60;
    c.hour12 = c.hour % 12 == 0 ? 12 : c.hour % 12;
    // The remainder of a negative year is negative, hence the second step: year -1 gives -1, then
    // 99.
    c.shortYear = ((c.year % 100) + 100) % 100;
    // Day 0 was a Thursday, which is 4. The floored remainder keeps earlier days in 0..6: for day
    // -5, days + 4 is -1 and the result is 7 - 1 = 6, a Saturday.
    c.weekday = FloorDiv(days + 4, 7) * -7 + days + 4;
    c.yday = days - DaysFromCivil(c.year, 1, 1) + 1;
    return c;
}

// The offset is the one in force at `sec`, so summer time is accounted for. If localtime_r fails,
// the result stays in UTC with offset 0.
Time LocalTime(int64_t sec, int32_t nsec) {
    std::time_t tt = static_cast<std::time_t>(sec);
    std::tm tm{};
    Time t{sec, nsec, 0, "UTC"};
    if (localtime_r(&tt, &tm) != nullptr) {
        t.offset = static_cast<int32_t>(tm.tm_gmtoff);
        t.zone = tm.tm_zone != nullptr ? tm.tm_zone : "";
    }
    return t;
}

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
    Frac0,
    Frac9
};

// The views point into the layout given to NextChunk, so its text must outlive the chunk.
struct Chunk {
    std::string_view prefix;
    Std std = Std::None;
    int digits = 0;  // of fractional seconds
    std::string_view rest;
    char sep = '.';  // before fractional seconds
};

// The words of a layout. Where several begin alike the longest comes first;
// "_2006" is a literal "_" before the year.
constexpr std::pair<std::string_view, Std> kWords[] = {{"January", Std::LongMonth},
                                                       {"Jan", Std::Month},
                                                       {"Monday", Std::LongWeekDay},
                                                       {"Mon", Std::WeekDay},
                                                       {"MST", Std::TZ},
                                                       {"002", Std::YearDay},
                                                       {"01", Std::ZeroMonth},
                                                       {"02", Std::ZeroDay},
                                                       {"03", Std::ZeroHour12},
                                                       {"04", Std::ZeroMinute},
                                                       {"05", Std::ZeroSecond},
                                                       {"06", Std::Year},
                                                       {"15", Std::Hour},
                                                       {"1", Std::NumMonth},
                                                       {"2006", Std::LongYear},
                                                       {"2", Std::Day},
                                                       {"_2006", Std::None},
                                                       {"_2", Std::UnderDay},
                                                       {"__2", Std::UnderYearDay},
                                                       {"3", Std::Hour12},
                                                       {"4", Std::Minute},
                                                       {"5", Std::Second},
                                                       {"PM", Std::PM},
                                                       {"pm", Std::pm},
                                                       {"-0700", Std::NumTZ},
                                                       {"-07:00", Std::NumColonTZ},
                                                       {"-07", Std::NumShortTZ},
                                                       {"Z0700", Std::ISO8601TZ},
                                                       {"Z07:00", Std::ISO8601ColonTZ},
                                                       {"Z07", Std::ISO8601ShortTZ}};

// The literal text up to the first layout element, the element, and what follows.
Chunk NextChunk(std::string_view l) {
    // Scans for the earliest position where an element starts. "2006-01-02" first gives an empty
    // prefix and LongYear with "-01-02" left, then the prefix "-" and ZeroMonth with "-02" left.
    for (size_t i = 0; i < l.size(); ++i) {
        std::string_view at = l.substr(i);
        auto word = std::find_if(std::begin(kWords), std::end(kWords),
                                 [&](const auto& w) { return at.starts_with(w.first); });
        // A match on "_2006" is found before "_2" but is not returned, so the scan moves on one
        // character and finds "2006" with "_" in the prefix.
        if (word != std::end(kWords) && word->second != Std::None) {
            return Chunk{l.substr(0, i), word->second, 0, at.substr(word->first.size()), '.'};
        }
        // Fractional seconds: ".000" or ".999" (or with a comma) not followed by a digit.
        char c = l[i];
        if ((c == '.' || c == ',') && i + 1 < l.size() && (l[i + 1] == '0' || l[i + 1] == '9')) {
            char d = l[i + 1];
            size_t j = i + 1;
            while (j < l.size() && l[j] == d) ++j;
            // The run must end the layout or meet a non-digit. ".000" gives three digits, but in
            // "2006.002" the zeros are followed by 2, so the dot stays literal and "002" is found
            // as the day of the year.
            if (j == l.size() || !std::isdigit(static_cast<unsigned char>(l[j]))) {
                return Chunk{l.substr(0, i), d == '0' ? Std::Frac0 : Std::Frac9,
                             static_cast<int>(j - i - 1), l.substr(j), c};
            }
        }
    }
    // No element is left: `rest` is empty, which ends the loops in FormatTime and ParseTime.
    return Chunk{l, Std::None, 0, {}, '.'};
}

// Works in whole minutes and drops odd seconds. An offset of -12600 is -210 minutes: the sign is
// written first, then 210 / 60 and 210 % 60, giving "-0330", "-03:30" with a colon or "-03" in
// short form.
void AppendZone(std::string& out, int32_t offset, bool colon, bool shortForm, bool z) {
    if (z && offset == 0) {
        out += 'Z';
        return;
    }
    int32_t m = offset / 60;
    out += m < 0 ? '-' : '+';
    if (m < 0) m = -m;
    AppendInt(out, m / 60, 2);
    if (shortForm) return;
    if (colon) out += ':';
    AppendInt(out, m % 60, 2);
}

// The numeric elements of a layout: the part each shows, at least `width`
// digits padded with `pad`; and the part it is read into (none: read and
// dropped) from `minDigits` to `maxDigits` digits.
struct Numeric {
    Std std;
    int64_t Civil::*shown;
    int width;
    char pad;
    int64_t Civil::*read;
    size_t minDigits, maxDigits;
};
// The twelve-hour elements show hour12 but read into hour, which ParseTime corrects once it knows
// whether AM or PM was given. Rows with a null `read` still consume their digits.
constexpr Numeric kNumerics[] = {
    {Std::NumMonth, &Civil::month, 1, '0', &Civil::month, 1, 2},
    {Std::ZeroMonth, &Civil::month, 2, '0', &Civil::month, 2, 2},
    {Std::Day, &Civil::day, 1, '0', &Civil::day, 1, 2},
    {Std::UnderDay, &Civil::day, 2, ' ', &Civil::day, 1, 2},
    {Std::ZeroDay, &Civil::day, 2, '0', &Civil::day, 2, 2},
    {Std::YearDay, &Civil::yday, 3, '0', nullptr, 3, 3},
    {Std::UnderYearDay, &Civil::yday, 3, ' ', nullptr, 1, 3},
    {Std::Hour, &Civil::hour, 2, '0', &Civil::hour, 2, 2},
    {Std::Hour12, &Civil::hour12, 1, '0', &Civil::hour, 1, 2},
    {Std::ZeroHour12, &Civil::hour12, 2, '0', &Civil::hour, 2, 2},
    {Std::Minute, &Civil::minute, 1, '0', &Civil::minute, 1, 2},
    {Std::ZeroMinute, &Civil::minute, 2, '0', &Civil::minute, 2, 2},
    {Std::Second, &Civil::second, 1, '0', &Civil::second, 1, 2},
    {Std::ZeroSecond, &Civil::second, 2, '0', &Civil::second, 2, 2},
    {Std::LongYear, &Civil::year, 4, '0', &Civil::year, 4, 4},
    {Std::Year, &Civil::shortYear, 2, '0', nullptr, 2, 2},  // read as 1969 to 2068
};

// The numeric zone elements: "-07:00" has a colon, "-07" is short, and the ISO
// 8601 forms ("Z07:00") show UTC as "Z".
struct ZoneForm {
    Std std;
    bool colon, shortForm, z;
};
constexpr ZoneForm kZoneForms[] = {
    {Std::ISO8601TZ, false, false, true},     {Std::ISO8601ColonTZ, true, false, true},
    {Std::ISO8601ShortTZ, false, true, true}, {Std::NumTZ, false, false, false},
    {Std::NumColonTZ, true, false, false},    {Std::NumShortTZ, false, true, false}};

// The entry of `table` for the layout element `s`, or null.
template <typename T, size_t N>
const T* Find(const T (&table)[N], Std s) {
    for (const auto& e : table) {
        if (e.std == s) return &e;
    }
    return nullptr;
}

}  // namespace

Time ZeroTime() {
    return Time{kZeroTimeSeconds, 0, 0, "UTC"};
}

Time Now() {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    // Rounding down keeps the nanosecond part in 0..999999999 even for a clock set before 1970.
    int64_t sec = FloorDiv(ns, kNanosPerSecond);
    return LocalTime(sec, static_cast<int32_t>(ns - sec * kNanosPerSecond));
}

// Changes only how the instant is shown: sec and nsec are carried over as they are.
Time InZone(const Time& t, std::string_view zone) {
    if (zone == "Local") return LocalTime(t.sec, t.nsec);
    if (zone.empty() || zone == "UTC") return Time{t.sec, t.nsec, 0, "UTC"};
    // The lookup is given the instant because a zone's offset can change during the year.
    if (auto z = ZoneOf(zone, t.sec)) return Time{t.sec, t.nsec, z->offset, z->abbr};
    return Time{t.sec, t.nsec, 0, "UTC"};
}

// The fields are worked out once, then each round appends the literal text and one element. For 5
// March, "Jan _2" gives "Mar", the literal space and then " 5", because UnderDay pads to two
// places with a space.
std::string FormatTime(const Time& t, std::string_view layout) {
    Civil c = ToCivil(t);
    std::string out;
    while (!layout.empty()) {
        Chunk ch = NextChunk(layout);
        out += ch.prefix;
        layout = ch.rest;
        if (const Numeric* n = Find(kNumerics, ch.std)) {
            AppendInt(out, c.*(n->shown), n->width, n->pad);
            continue;
        }
        if (const ZoneForm* z = Find(kZoneForms, ch.std)) {
            AppendZone(out, t.offset, z->colon, z->shortForm, z->z);
            continue;
        }
        switch (ch.std) {
            case Std::LongMonth:
                out += kMonths[c.month - 1];
                break;
            case Std::Month:
                out += kMonths[c.month - 1].substr(0, 3);
                break;
            case Std::LongWeekDay:
                out += kDays[c.weekday];
                break;
            case Std::WeekDay:
                out += kDays[c.weekday].substr(0, 3);
                break;
            case Std::PM:
                out += c.hour >= 12 ? "PM" : "AM";
                break;
            case Std::pm:
                out += c.hour >= 12 ? "pm" : "am";
                break;
            case Std::TZ:
                // A time without a zone name shows its offset in this place, such as "+0800".
                if (!t.zone.empty()) {
                    out += t.zone;
                } else {
                    AppendZone(out, t.offset, false, false, false);
                }
                break;
            case Std::Frac0:
            case Std::Frac9: {
                // Padding to nine digits keeps leading zeros, and the cut truncates instead of
                // rounding. With nsec 45600000 the text is "045600000", so ".000" shows ".045" and
                // ".999999" shows ".0456".
                std::string frac = fmt::format("{:09d}", t.nsec).substr(0, ch.digits);
                if (ch.std == Std::Frac9) {
                    while (!frac.empty() && frac.back() == '0') frac.pop_back();
                    // When only zeros were there, the separator is left out too.
                    if (frac.empty()) break;
                }
                out += ch.sep + frac;
                break;
            }
            default:  // literal text only
                break;
        }
    }
    return out;
}

namespace {

// Reads an unsigned decimal of `min` to `max` digits at the front of `v`.
std::optional<int64_t> TakeNumber(std::string_view& v, size_t min, size_t max) {
    // Stops at `max` digits, so in a text like "20060102" the year takes four and leaves the rest
    // to the next element. `v` moves only on success.
    size_t n = 0;
    while (n < v.size() && n < max && std::isdigit(static_cast<unsigned char>(v[n]))) ++n;
    if (n < min) return std::nullopt;
    int64_t x = 0;
    std::from_chars(v.data(), v.data() + n, x);
    v.remove_prefix(n);
    return x;
}

// Compares without regard to case and returns the position from 0. A `len` of 0 asks for full
// names. With 3, "January" loses only "Jan", and "uary" is left for the next part of the layout to
// match.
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

// Offsets are seconds east of UTC: "-03:30" gives -(3 * 3600 + 30 * 60) = -12600. On failure `v`
// may already have moved, so the caller must give up the parse, as ParseTime does.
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

// A separator counts only with a digit behind it. ".25" gives 200000000 + 50000000 nanoseconds.
// After nine digits `scale` is 0, so further digits are consumed but add nothing.
std::optional<int32_t> TakeFraction(std::string_view& v) {
    if (v.size() < 2 || (v[0] != '.' && v[0] != ',') ||
        !std::isdigit(static_cast<unsigned char>(v[1]))) {
        return std::nullopt;
    }
    v.remove_prefix(1);
    int32_t ns = 0, scale = 100000000;
    while (!v.empty() && std::isdigit(static_cast<unsigned char>(v[0]))) {
        ns += (v[0] - '0') * scale;
        scale /= 10;
        v.remove_prefix(1);
    }
    return ns;
}

}  // namespace

std::optional<Time> ParseTime(std::string_view layout, std::string_view text,
                              std::string_view zone) {
    Civil p;
    int32_t nsec = 0;
    bool pm = false, pmSet = false;
    std::optional<int32_t> offset;
    std::string zoneName;
    std::string_view v = text;
    while (!layout.empty()) {
        Chunk ch = NextChunk(layout);
        // Literal text must match exactly, including case and spaces.
        if (v.substr(0, ch.prefix.size()) != ch.prefix) return std::nullopt;
        v.remove_prefix(ch.prefix.size());
        layout = ch.rest;
        if (const Numeric* e = Find(kNumerics, ch.std)) {
            // The day may be padded by one space, just as FormatTime writes it.
            if (ch.std == Std::UnderDay && !v.empty() && v[0] == ' ') v.remove_prefix(1);
            while (ch.std == Std::UnderYearDay && v.size() > 1 && v[0] == ' ') v.remove_prefix(1);
            auto n = TakeNumber(v, e->minDigits, e->maxDigits);
            if (!n) return std::nullopt;
            if (e->read != nullptr) p.*(e->read) = *n;
            // Two digits from 69 up belong to the 1900s and the rest to the 2000s: 69 gives 1969
            // and 68 gives 2068.
            if (ch.std == Std::Year) p.year = *n + (*n >= 69 ? 1900 : 2000);
            // Looks ahead without consuming the layout. Seconds accept a fraction the layout does
            // not mention, so "15:04:05" also reads "10:00:00.5"; when a fraction element comes
            // next, the digits are left to it.
            Std next = NextChunk(layout).std;
            if ((ch.std == Std::Second || ch.std == Std::ZeroSecond) && next != Std::Frac0 &&
                next != Std::Frac9) {
                if (auto f = TakeFraction(v)) nsec = *f;
            }
            continue;
        }
        if (const ZoneForm* z = Find(kZoneForms, ch.std)) {
            // The ISO 8601 forms accept "Z" as offset 0 and otherwise a signed number like the
            // other forms.
            if (z->z && !v.empty() && v[0] == 'Z') {
                v.remove_prefix(1);
                offset = 0;
                continue;
            }
            offset = TakeOffset(v, z->colon, z->shortForm);
            if (!offset) return std::nullopt;
            continue;
        }
        switch (ch.std) {
            case Std::LongMonth:
            case Std::Month: {
                auto k = TakeName(v, kMonths, ch.std == Std::Month ? 3 : 0);
                if (!k) return std::nullopt;
                p.month = *k + 1;
                break;
            }
            case Std::LongWeekDay:
            case Std::WeekDay:
                // The weekday must be a known name but is not compared with the date.
                if (!TakeName(v, kDays, ch.std == Std::WeekDay ? 3 : 0)) return std::nullopt;
                break;
            case Std::PM:
            case Std::pm:
                if (v.size() < 2) return std::nullopt;
                pm = v[0] == 'P' || v[0] == 'p';
                if (!pm && v[0] != 'A' && v[0] != 'a') return std::nullopt;
                pmSet = true;
                v.remove_prefix(2);
                break;
            case Std::TZ: {
                size_t k = 0;
                while (k < v.size() && std::isupper(static_cast<unsigned char>(v[k]))) ++k;
                // A zone name is a run of at least three capital letters.
                if (k < 3) return std::nullopt;
                zoneName = std::string(v.substr(0, k));
                v.remove_prefix(k);
                break;
            }
            case Std::Frac0:
            case Std::Frac9:
                if (auto f = TakeFraction(v)) {
                    nsec = *f;
                } else if (ch.std == Std::Frac0) {
                    return std::nullopt;
                }
                break;
            default:  // literal text only
                break;
        }
    }
    if (!v.empty()) return std::nullopt;
    // Waits until the whole text is read, because AM or PM may stand before the hour. 3 PM becomes
    // 15, 12 PM stays 12 and 12 AM becomes 0.
    if (pmSet) {
        if (p.hour < 1 || p.hour > 12) return std::nullopt;
        if (pm && p.hour < 12) p.hour += 12;
        if (!pm && p.hour == 12) p.hour = 0;
    }
    // The month has to be in range before the length of that month is worked out below.
    if (p.month < 1 || p.month > 12 || p.day < 1 || p.hour > 23 || p.minute > 59 || p.second > 59) {
        return std::nullopt;
    }
    // The length of the month is the distance between its first day and that of the next, with
    // December running into January of the next year. February 2024 gives 29, so leap years need
    // no separate rule.
    int64_t monthDays =
        DaysFromCivil(p.month == 12 ? p.year + 1 : p.year, p.month == 12 ? 1 : p.month + 1, 1) -
        DaysFromCivil(p.year, p.month, 1);
    if (p.day > monthDays) return std::nullopt;
    // The wall time counted as if it were UTC; the zone's offset still has to be subtracted.
    int64_t local =
        DaysFromCivil(p.year, p.month, p.day) * 86400 + p.hour * 3600 + p.minute * 60 + p.second;
    // An offset in the text decides the instant and `zone` only helps with the name: 12:00 with
    // +08:00 is 04:00 UTC.
    if (offset) {
        Time t{local - *offset, nsec, *offset, ""};
        if (*offset == 0 && zoneName.empty()) t.zone = "UTC";
        Time z = InZone(t, zone);
        // The name is borrowed only if `zone` has the same offset at that instant; otherwise the
        // name set above stays.
        if (z.offset == *offset) t.zone = z.zone;
        return t;
    }
    if (zoneName == "UTC") return Time{local, nsec, 0, "UTC"};
    // The zone's offset at this wall time: its offset one guess away, checked once more.
    Time guess = InZone(Time{local, nsec, 0, ""}, zone);
    Time t = InZone(Time{local - guess.offset, nsec, 0, ""}, zone);
    // The second look matters near a clock change. Take a zone going from +1 to +2 hours at 01:00
    // UTC and the wall time 01:30 that day: the guess finds +2, the first correction lands at
    // 23:30 UTC and finds +1, and this one settles on 00:30 UTC.
    t = InZone(Time{local - t.offset, nsec, 0, ""}, zone);
    // A zone name that does not fit the result is kept with offset 0, and the wall time is then
    // taken as UTC.
    if (!zoneName.empty() && t.zone != zoneName) return Time{local, nsec, 0, zoneName};
    return t;
}

std::optional<int64_t> ParseDuration(std::string_view s) {
    if (s.empty()) return std::nullopt;
    bool neg = false;
    // One sign at the front covers the whole duration, so "-1h30m" is minus ninety minutes.
    if (s[0] == '-' || s[0] == '+') {
        neg = s[0] == '-';
        s.remove_prefix(1);
    }
    // Zero is the one number accepted without a unit, with or without a sign.
    if (s == "0") return 0;
    if (s.empty()) return std::nullopt;
    long double total = 0;
    // Each round takes a number and its unit and adds them up: "1h30m" is 3600 plus 1800 seconds,
    // or 5400000000000 nanoseconds.
    while (!s.empty()) {
        size_t k = 0;
        while (k < s.size() && (std::isdigit(static_cast<unsigned char>(s[k])) || s[k] == '.')) ++k;
        if (k == 0 || s.substr(0, k) == ".") return std::nullopt;
        long double num = std::strtold(std::string(s.substr(0, k)).c_str(), nullptr);
        s.remove_prefix(k);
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
        for (const auto& u : kUnits) {
            // The longest matching unit wins. In "300ms" both "m" and "ms" fit; taking "m" would
            // leave an "s" with no number.
            if (s.substr(0, u.first.size()) == u.first &&
                (unit == nullptr || u.first.size() > unit->first.size())) {
                unit = &u;
            }
        }
        if (unit == nullptr) return std::nullopt;
        s.remove_prefix(unit->first.size());
        total += num * unit->second;
    }
    // The limit lies just under the largest int64_t, so neither the rounding nor the change of
    // sign can overflow.
    if (total > 9.2e18L) return std::nullopt;
    auto ns = static_cast<int64_t>(std::llround(total));
    return neg ? -ns : ns;
}

}  // namespace rowferry::tmpl
