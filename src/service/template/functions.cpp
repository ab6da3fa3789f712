// Built-in functions of Go's text/template and the general-purpose library of
// string, math, date, list, dict, encoding, default and conversion functions,
// with the argument order and results templates written for that syntax expect.
// A function that builds a large value checks its size against the budget of
// the running execution before it builds it, or as it grows.

#include "service/template/functions.h"

#include <algorithm>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cwctype>
#include <map>
#include <set>

#include <fmt/format.h>

#include "service/model/parse_json.h"
#include "service/template/budget.h"
#include "service/template/escape.h"
#include "service/template/marshal.h"
#include "service/template/print.h"
#include "service/template/utf8.h"

namespace rowferry::service::tmpl {

namespace {

using R = Result<Value>;

Error WrongType(const Value& v, const char* want) {
    return Error{fmt::format("wrong type for value; expected {}; got {}", want, TypeName(v))};
}

// ---- argument conversions ----------------------------------------------------------

// A float as a whole number, as Go converts it on amd64: out of range gives the
// smallest int64.
int64_t Truncate(double d) {
    // The test is negated so that NaN, which fails both comparisons, is caught as well. Casting a
    // double outside the range is undefined behaviour in C++, and 2^63 itself is excluded because
    // it does not fit an int64.
    if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) return INT64_MIN;
    return static_cast<int64_t>(d);
}

// Integer arithmetic wraps around, as Go's does.
int64_t Wrap(uint64_t x) {
    // Callers add and multiply as uint64_t, where overflow is defined, and come back through this
    // cast, which keeps the bit pattern: 2^63 becomes the smallest int64.
    return static_cast<int64_t>(x);
}

std::optional<std::string> AsString(const Value& v) {
    if (v.is_time() || !v.json().is_string()) return std::nullopt;
    return v.json().get<std::string>();
}

// Accepts whole numbers, also when stored as a float: 3.0 gives 3, while 3.5 and the text "3" give
// nothing. The lenient conversion is ToInt64.
std::optional<int64_t> AsInt(const Value& v) {
    const Json& j = v.json();
    if (v.is_time() || !j.is_number()) return std::nullopt;
    if (j.is_number_float()) {
        double d = j.get<double>();
        if (d != std::trunc(d)) return std::nullopt;
        return Truncate(d);
    }
    return j.get<int64_t>();
}

// fmt's %v of a value; text as it is.
std::string Strval(const Value& v) {
    if (auto s = AsString(v)) return *s;
    return FormatValue(v);
}

// Go's strconv.ParseInt(s, 0, 64): a sign, then "0x", "0o", "0b" or a leading
// "0" select the base; "_" may separate digits after a base prefix.
std::optional<int64_t> ParseIntBase0(std::string_view s) {
    bool neg = !s.empty() && s[0] == '-';
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
    int base = 10;
    bool prefixed = false;
    // A single "0" has size 1 and stays decimal. "0x1F" gives base 16 and drops two characters,
    // leaving "1F", which is 31; "017" drops just the zero and is read in base 8, giving 15.
    if (s.size() > 1 && s[0] == '0') {
        char b = static_cast<char>(std::tolower(static_cast<unsigned char>(s[1])));
        base = b == 'x' ? 16 : b == 'o' ? 8 : b == 'b' ? 2 : 8;
        prefixed = base != 8 || b == 'o';
        s.remove_prefix(prefixed ? 2 : 1);
    }
    std::string digits;
    for (size_t i = 0; i < s.size(); ++i) {
        // "0x1_F" reads as 31, but "1_000" has no base prefix and is refused, as is an underscore
        // that is first, last or doubled among the digits.
        if (s[i] != '_') {
            digits += s[i];
        } else if (!prefixed || i == 0 || i + 1 == s.size() || s[i + 1] == '_') {
            return std::nullopt;
        }
    }
    uint64_t u = 0;
    // Parsed as an unsigned magnitude, so that the limit can be one higher for a negative number:
    // "-9223372036854775808" is accepted, the same digits without the sign are not. A second sign
    // stops the parse, since from_chars takes none for unsigned types.
    auto r = std::from_chars(digits.data(), digits.data() + digits.size(), u, base);
    if (digits.empty() || r.ptr != digits.data() + digits.size() || r.ec != std::errc() ||
        u > static_cast<uint64_t>(INT64_MAX) + (neg ? 1 : 0)) {
        return std::nullopt;
    }
    // Negated while unsigned, because the magnitude 2^63 has no positive int64 to negate.
    return neg ? static_cast<int64_t>(0 - u) : static_cast<int64_t>(u);
}

// Whole-number conversion of the library: numbers truncate, text parses (0 when it
// does not), true is 1.
int64_t ToInt64(const Value& v) {
    if (v.is_time()) return 0;
    const Json& j = v.json();
    if (j.is_number_float()) {
        double d = j.get<double>();
        // Infinities and NaN become 0 here, before Truncate would turn them into the smallest
        // int64.
        return std::isfinite(d) ? Truncate(d) : 0;
    }
    if (j.is_number()) return j.get<int64_t>();
    if (j.is_boolean()) return j.get<bool>() ? 1 : 0;
    if (j.is_string()) {
        std::string s = j.get<std::string>();
        size_t dot = s.find('.');
        // A fraction of zeros is cut off, so "12.00" and "12." give 12, while "12.5" keeps its
        // fraction, fails to parse and gives 0. The base rules apply too: "010" gives 8.
        if (dot != std::string::npos && s.find_first_not_of('0', dot + 1) == std::string::npos) {
            s.resize(dot);
        }
        return ParseIntBase0(s).value_or(0);
    }
    return 0;
}

double ToFloat64(const Value& v) {
    if (v.is_time()) return 0;
    const Json& j = v.json();
    if (j.is_number()) return j.get<double>();
    if (j.is_boolean()) return j.get<bool>() ? 1 : 0;
    if (j.is_string()) {
        const std::string& s = j.get_ref<const std::string&>();
        double d = 0;
        auto r = std::from_chars(s.data(), s.data() + s.size(), d);
        // The whole text has to be a number: "1.5kg", "" and "+1.5" give 0, the last because
        // from_chars accepts no plus sign.
        return r.ptr == s.data() + s.size() && !s.empty() ? d : 0;
    }
    return 0;
}

// The texts of a list (nulls left out), or the one text of any other value.
std::vector<std::string> Strslice(const Value& v) {
    std::vector<std::string> out;
    const Json& j = v.json();
    if (!v.is_time() && j.is_array()) {
        for (const auto& e : j) {
            if (!e.is_null()) out.push_back(Strval(v.Child(e)));
        }
    } else if (!v.is_nil()) {
        out.push_back(Strval(v));
    }
    return out;
}

Value StringList(const std::vector<std::string>& s) {
    return Value(Json(s));
}

// Each of these macros reads argument i of the parameter named a and returns from the enclosing
// function with an error when the kind does not fit. STR binds a reference to the local optional,
// so the text lives as long as the enclosing scope.
#define STR(name, i)                                \
    auto name##_ = AsString(a[i]);                  \
    if (!name##_) return WrongType(a[i], "string"); \
    const std::string& name = *name##_
#define INT(name, i)                             \
    auto name##_ = AsInt(a[i]);                  \
    if (!name##_) return WrongType(a[i], "int"); \
    int64_t name = *name##_
// what has to be a string literal, as it is joined to its neighbours at compile time. The name is
// a reference into the argument, so a function that changes the list must copy it first.
#define LIST(name, i, what)                                                      \
    if (a[i].is_time() || !a[i].json().is_array()) {                             \
        return Error{fmt::format("Cannot " what " on type {}", TypeName(a[i]))}; \
    }                                                                            \
    const Json& name = a[i].json()
#define DICT(name, i)                                      \
    if (a[i].is_time() || !a[i].json().is_object()) {      \
        return WrongType(a[i], "map[string]interface {}"); \
    }                                                      \
    const Json& name = a[i].json()

Value Str(std::string s) {
    return Value(Json(std::move(s)));
}

// ---- comparison ----------------------------------------------------------------------

enum class Basic { Invalid, Bool, Number, String, Time, Other };

Basic BasicKind(const Value& v) {
    if (v.is_time()) return Basic::Time;
    switch (v.json().type()) {
        case Json::value_t::null:
            return Basic::Invalid;
        case Json::value_t::boolean:
            return Basic::Bool;
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
        case Json::value_t::number_float:
            return Basic::Number;
        case Json::value_t::string:
            return Basic::String;
        default:
            return Basic::Other;
    }
}

// Numbers compare by value whatever their kind.
int CompareNumbers(const Json& x, const Json& y) {
    // With a float on either side both are compared as doubles, so 2 and 2.0 come out equal.
    if (x.is_number_float() || y.is_number_float()) {
        double a = x.get<double>(), b = y.get<double>();
        return a < b ? -1 : a > b ? 1 : 0;
    }
    if (x.is_number_unsigned() && y.is_number_unsigned()) {
        auto a = x.get<uint64_t>(), b = y.get<uint64_t>();
        return a < b ? -1 : a > b ? 1 : 0;
    }
    // An unsigned value above INT64_MAX is larger than any int64 and is settled first, since
    // reading it as int64_t below would wrap it to a negative number.
    if (x.is_number_unsigned() && x.get<uint64_t>() > INT64_MAX) return 1;
    if (y.is_number_unsigned() && y.get<uint64_t>() > INT64_MAX) return -1;
    auto a = x.get<int64_t>(), b = y.get<int64_t>();
    return a < b ? -1 : a > b ? 1 : 0;
}

Result<bool> Equal(const Value& x, const Value& y) {
    Basic kx = BasicKind(x), ky = BasicKind(y);
    // Lists and maps are refused before nil is looked at, so comparing a list with nil is an
    // error, while comparing a number with nil is false.
    if (kx == Basic::Other || ky == Basic::Other) {
        return Error{"non-comparable type " + TypeName(kx == Basic::Other ? x : y)};
    }
    if (kx != ky) {
        if (kx == Basic::Invalid || ky == Basic::Invalid) return false;
        return Error{"incompatible types for comparison"};
    }
    switch (kx) {
        case Basic::Invalid:
            return true;
        case Basic::Number:
            return CompareNumbers(x.json(), y.json()) == 0;
        case Basic::Time:
            return x.time().sec == y.time().sec && x.time().nsec == y.time().nsec;
        default:
            return x.json() == y.json();
    }
}

Result<bool> Less(const Value& x, const Value& y) {
    Basic kx = BasicKind(x), ky = BasicKind(y);
    if (kx == Basic::Bool || kx == Basic::Other || kx == Basic::Time || kx == Basic::Invalid ||
        ky == Basic::Bool || ky == Basic::Other || ky == Basic::Time || ky == Basic::Invalid) {
        return Error{"invalid type for comparison"};
    }
    if (kx != ky) return Error{"incompatible types for comparison"};
    if (kx == Basic::Number) return CompareNumbers(x.json(), y.json()) < 0;
    return x.json().get_ref<const std::string&>() < y.json().get_ref<const std::string&>();
}

R Eq(const Args& a) {
    if (a.size() < 2) return Error{"missing argument for comparison"};
    for (size_t i = 1; i < a.size(); ++i) {
        auto e = Equal(a[0], a[i]);
        if (!e) return e.error();
        // Returns at the first match, leaving later arguments unchecked: eq 1 1 "a" is true,
        // whereas eq 1 "a" 1 stops at the mismatched text with an error.
        if (*e) return Value(Json(true));
    }
    return Value(Json(false));
}

R Ne(const Args& a) {
    auto e = Equal(a[0], a[1]);
    if (!e) return e.error();
    return Value(Json(!*e));
}

// Builds lt, le, gt and ge from Less and Equal: gt and ge swap the operands of Less, and the
// OrEqual forms ask Equal when Less says no. For ge 2 2, Less(2, 2) is false and Equal gives true.
template <bool Lt, bool OrEqual>
R Order(const Args& a) {
    auto l = Lt ? Less(a[0], a[1]) : Less(a[1], a[0]);
    if (!l) return l.error();
    if (*l || !OrEqual) return Value(Json(*l));
    auto e = Equal(a[0], a[1]);
    if (!e) return e.error();
    return Value(Json(*e));
}

// ---- Go built-ins ----------------------------------------------------------------------

R Not(const Args& a) {
    return Value(Json(!Truth(a[0])));
}

R Len(const Args& a) {
    if (a[0].is_nil()) return Error{"len of nil pointer"};
    const Json& j = a[0].json();
    if (a[0].is_time() || !(j.is_string() || j.is_array() || j.is_object())) {
        return Error{"len of type " + TypeName(a[0])};
    }
    // Text is measured in bytes, so "é" has length 2 in UTF-8.
    size_t n = j.is_string() ? j.get_ref<const std::string&>().size() : j.size();
    return Value(Json(static_cast<int64_t>(n)));
}

// Lets x equal cap, because a slice may end right behind the last element; Index refuses that
// value itself. A float is refused even when whole, unlike in AsInt.
Result<int64_t> IndexArg(const Value& v, size_t cap, const char* what) {
    if (v.is_nil()) return Error{fmt::format("cannot index {} with nil", what)};
    if (!v.json().is_number_integer()) {
        return Error{fmt::format("cannot index {} with type {}", what, TypeName(v))};
    }
    int64_t x = v.json().get<int64_t>();
    if (x < 0 || static_cast<size_t>(x) > cap)
        return Error{fmt::format("index out of range: {}", x)};
    return x;
}

R Index(const Args& a) {
    Value item = a[0];
    if (item.is_nil()) return Error{"index of untyped nil"};
    // Each further argument goes one level deeper into the result so far: index m "a" 0 takes the
    // member "a" of m and then its first element.
    for (size_t i = 1; i < a.size(); ++i) {
        const Json& j = item.json();
        if (item.is_nil()) return Error{"index of untyped nil"};
        if (!item.is_time() && (j.is_array() || j.is_string())) {
            size_t len = j.is_array() ? j.size() : j.get_ref<const std::string&>().size();
            auto x = IndexArg(a[i], len, "slice/array");
            if (!x) return x.error();
            if (static_cast<size_t>(*x) == len)
                return Error{fmt::format("index out of range: {}", *x)};
            if (j.is_string()) {
                // A byte of text comes back as a number, as in Go: index "A" 0 gives 65. The
                // unsigned cast keeps bytes from 0x80 up from turning negative.
                item = Value(Json(static_cast<int64_t>(
                    static_cast<unsigned char>(j.get_ref<const std::string&>()[*x]))));
            } else {
                item = item.Child(j[*x]);
            }
        } else if (!item.is_time() && j.is_object()) {
            auto key = AsString(a[i]);
            if (a[i].is_nil()) return Error{"value is nil; should be of type string"};
            if (!key) return Error{"value has type " + TypeName(a[i]) + "; should be string"};
            auto it = j.find(*key);
            // A missing key gives nil, not an error; one more index after it then fails with
            // "index of untyped nil".
            item = it == j.end() ? Value() : item.Child(*it);
        } else {
            return Error{"can't index item of type " + TypeName(item)};
        }
    }
    return item;
}

R Slice(const Args& a) {
    const Value& item = a[0];
    if (item.is_nil()) return Error{"slice of untyped nil"};
    if (a.size() > 4) return Error{fmt::format("too many slice indexes: {}", a.size() - 1)};
    const Json& j = item.json();
    bool isString = !item.is_time() && j.is_string();
    if (item.is_time() || !(j.is_array() || isString)) {
        return Error{"can't slice item of type " + TypeName(item)};
    }
    if (isString && a.size() == 4) return Error{"cannot 3-index slice a string"};
    size_t len = isString ? j.get_ref<const std::string&>().size() : j.size();
    // Starts as the whole value. The first two arguments overwrite these bounds, and a third is
    // appended as Go's capacity bound: slice l 1 3 on [10, 20, 30, 40] gives [20, 30].
    std::vector<int64_t> idx = {0, static_cast<int64_t>(len)};
    for (size_t i = 1; i < a.size(); ++i) {
        auto x = IndexArg(a[i], len, "slice/array");
        if (!x) return x.error();
        if (i - 1 < idx.size()) {
            idx[i - 1] = *x;
        } else {
            idx.push_back(*x);
        }
    }
    if (idx[0] > idx[1]) return Error{fmt::format("invalid slice index: {} > {}", idx[0], idx[1])};
    if (isString) {
        return Str(j.get_ref<const std::string&>().substr(idx[0], idx[1] - idx[0]));
    }
    if (idx.size() == 3 && idx[1] > idx[2]) {
        return Error{fmt::format("invalid slice index: {} > {}", idx[1], idx[2])};
    }
    Json out = Json::array();
    for (int64_t k = idx[0]; k < idx[1]; ++k) out.push_back(j[k]);
    return Value(std::move(out));
}

// The text of the arguments of html, js and urlquery.
std::string EvalArgs(const Args& a) {
    // A single text goes through untouched, and other input through Sprint, where nil is first
    // replaced by the text "<no value>".
    if (a.size() == 1) {
        if (auto s = AsString(a[0])) return *s;
    }
    Args printable;
    for (const auto& v : a) printable.push_back(v.is_nil() ? Str("<no value>") : v);
    return Sprint(printable);
}

R Print(const Args& a) {
    return Str(Sprint(a));
}
R Println(const Args& a) {
    return Str(Sprintln(a));
}
R Printf(const Args& a) {
    STR(format, 0);
    return Str(Sprintf(format, Args(a.begin() + 1, a.end())));
}
R Html(const Args& a) {
    return Str(HtmlEscape(EvalArgs(a)));
}
R Js(const Args& a) {
    return Str(JsEscape(EvalArgs(a)));
}
R Urlquery(const Args& a) {
    return Str(QueryEscape(EvalArgs(a)));
}
R Call(const Args& a) {
    // Both paths end in an error, since a Value holds data and not a function.
    if (a[0].is_nil()) return Error{"call of nil"};
    return Error{"non-function of type " + TypeName(a[0])};
}

// ---- strings ---------------------------------------------------------------------------

bool IsWhite(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string ReplaceAll(std::string s, std::string_view from, std::string_view to) {
    // An empty pattern would be found at the same place without end; Replace handles that case on
    // its own.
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

std::vector<std::string> SplitAll(const std::string& s, const std::string& sep) {
    std::vector<std::string> out;
    // No separator splits into UTF-8 characters by looking at the lead byte: 0xC0 and up start two
    // bytes, 0xE0 three, 0xF0 four, and the rest count as one. A character cut off at the end is
    // shortened by substr.
    if (sep.empty()) {
        for (size_t i = 0; i < s.size();) {
            size_t n = 1;
            auto b = static_cast<unsigned char>(s[i]);
            if (b >= 0xF0)
                n = 4;
            else if (b >= 0xE0)
                n = 3;
            else if (b >= 0xC0)
                n = 2;
            out.push_back(s.substr(i, n));
            i += n;
            // Counts each part as one Json element, the form in which Split and SplitList return
            // them.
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
    static const locale_t kLocale = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
    return kLocale;
}

// `s` with each code point mapped by `f`.
template <typename F>
std::string MapRunes(const std::string& s, F f) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        auto [r, n] = DecodeRune(s, i);
        AppendUtf8(out, f(r));
        i += n;
    }
    return out;
}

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
    // sep tells whether the previous character ended a word and starts out true for the first
    // letter: "hello-big x_y" becomes "Hello-Big X_y".
    bool sep = true;
    return Str(MapRunes(s, [&](char32_t r) {
        char32_t out = sep ? ToUpperRune(r) : r;
        if (r < 0x80) {
            sep = !(std::isalnum(static_cast<int>(r)) || r == '_');
        } else {
            // Beyond ASCII just white space separates words, so other symbols there, such as a
            // long dash, do not start a new one.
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
        // Goes back over continuation bytes, which have the form 10xxxxxx, to the start of the
        // last character, because white space may take several bytes.
        size_t start = e - 1;
        while (start > b && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
        auto [r, n] = DecodeRune(s, start);
        if (start + n != e || !IsSpaceRune(r)) break;
        e = start;
    }
    return Str(s.substr(b, e - b));
}

// The text is the last argument, so that a pipeline, which passes its value in the final place,
// can supply it. rfind with position 0 tests the start alone and does not scan the text.
R TrimPrefix(const Args& a) {
    STR(prefix, 0);
    STR(s, 1);
    return Str(s.rfind(prefix, 0) == 0 ? s.substr(prefix.size()) : s);
}

R TrimSuffix(const Args& a) {
    STR(suffix, 0);
    STR(s, 1);
    // The size is tested first; otherwise the subtraction would wrap around for a suffix longer
    // than the text.
    bool has = s.size() >= suffix.size() &&
               s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
    return Str(has ? s.substr(0, s.size() - suffix.size()) : s);
}

R Replace(const Args& a) {
    STR(from, 0);
    STR(to, 1);
    STR(s, 2);
    if (from.empty()) {
        // Go inserts the replacement before every character and at the end.
        std::string out = to;
        for (const auto& ch : SplitAll(s, "")) {
            out += ch + to;
            budget::Bytes(out.size());
        }
        return Str(out);
    }
    return Str(ReplaceAll(s, from, to));
}

R Contains(const Args& a) {
    STR(sub, 0);
    STR(s, 1);
    return Value(Json(s.find(sub) != std::string::npos));
}

R HasPrefix(const Args& a) {
    STR(prefix, 0);
    STR(s, 1);
    return Value(Json(s.rfind(prefix, 0) == 0));
}

R HasSuffix(const Args& a) {
    STR(suffix, 0);
    STR(s, 1);
    return Value(Json(s.size() >= suffix.size() &&
                      s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0));
}

R Split(const Args& a) {
    STR(sep, 0);
    STR(s, 1);
    Json out = Json::object();
    auto parts = SplitAll(s, sep);
    // The underscore makes keys that a template can name as fields: "a/b" split at "/" gives
    // {"_0": "a", "_1": "b"}.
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
    // Strslice drops nulls before joining, so they leave no doubled separator, and a value that is
    // not a list is returned as its own text.
    auto parts = Strslice(a[1]);
    for (size_t i = 0; i < parts.size(); ++i) {
        out += (i > 0 ? sep : "") + parts[i];
        budget::Bytes(out.size());
    }
    return Str(out);
}

R QuoteAll(const Args& a, bool single) {
    std::string out;
    bool first = true;
    for (const auto& v : a) {
        // Skipped before the space is written, so a nil leaves no gap between its neighbours.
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

R Substr(const Args& a) {
    INT(start, 0);
    INT(end, 1);
    STR(s, 2);
    auto len = static_cast<int64_t>(s.size());
    // Positions are byte offsets. A negative start means from the beginning: substr -1 2 "hello"
    // gives "he".
    if (start < 0) {
        if (end < 0 || end > len) return Error{"runtime error: slice bounds out of range"};
        return Str(s.substr(0, end));
    }
    // An end that is negative or past the text means up to the end: substr 2 -1 "hello" gives
    // "llo". With both in range, 1 and 3 give "el".
    if (end < 0 || end > len) {
        if (start > len) return Error{"runtime error: slice bounds out of range"};
        return Str(s.substr(start));
    }
    if (start > end) return Error{"runtime error: slice bounds out of range"};
    return Str(s.substr(start, end - start));
}

R Trunc(const Args& a) {
    INT(c, 0);
    STR(s, 1);
    auto len = static_cast<int64_t>(s.size());
    // A negative count keeps the end: trunc -3 "hello" gives "llo", while trunc 2 gives "he". A
    // count that covers the whole text returns it unchanged.
    if (c < 0 && len + c > 0) return Str(s.substr(len + c));
    if (c >= 0 && len > c) return Str(s.substr(0, c));
    return Str(s);
}

R Repeat(const Args& a) {
    INT(count, 0);
    STR(s, 1);
    if (count < 0) return Error{"strings: negative Repeat count"};
    // Tested by division, because the product itself could wrap around and pass the budget check
    // with a small number.
    if (!s.empty() && static_cast<uint64_t>(count) > SIZE_MAX / s.size()) {
        return Error{"strings: Repeat output length overflow"};
    }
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
    // One pad goes before each line, and there is one line more than there are line breaks: a text
    // of two lines indented by 2 grows by 4 bytes.
    auto lines = static_cast<uint64_t>(std::count(s.begin(), s.end(), '\n')) + 1;
    if (static_cast<uint64_t>(n) > SIZE_MAX / lines) {
        return Error{"strings: Repeat output length overflow"};
    }
    budget::Bytes(s.size() + static_cast<size_t>(n) * lines);
    std::string pad(n, ' ');
    // The first pad is added by hand, since ReplaceAll reaches just the lines after a line break;
    // empty lines are padded too.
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
    Args kept;
    for (const auto& v : a) {
        if (!v.is_nil()) kept.push_back(v);
    }
    std::string out;
    for (size_t i = 0; i < kept.size(); ++i) out += (i > 0 ? " " : "") + FormatValue(kept[i]);
    return Str(out);
}

// ---- math ------------------------------------------------------------------------------

Value Int(int64_t x) {
    return Value(Json(x));
}
Value Float(double x) {
    return Value(Json(x));
}

R Add(const Args& a) {
    uint64_t sum = 0;
    // Each argument goes through ToInt64 first, so add "2" 1.9 is 3; no arguments give 0.
    for (const auto& v : a) sum += static_cast<uint64_t>(ToInt64(v));
    return Int(Wrap(sum));
}
R Add1(const Args& a) {
    return Int(Wrap(static_cast<uint64_t>(ToInt64(a[0])) + 1));
}
R Sub(const Args& a) {
    return Int(Wrap(static_cast<uint64_t>(ToInt64(a[0])) - static_cast<uint64_t>(ToInt64(a[1]))));
}
R Mul(const Args& a) {
    uint64_t p = 1;
    for (const auto& v : a) p *= static_cast<uint64_t>(ToInt64(v));
    return Int(Wrap(p));
}
R Div(const Args& a) {
    int64_t n = ToInt64(a[0]), d = ToInt64(a[1]);
    if (d == 0) return Error{"runtime error: integer divide by zero"};
    // Negated as unsigned, because the smallest int64 divided by -1 overflows, which is undefined
    // behaviour; here it wraps to itself, as in Go.
    if (d == -1) return Int(Wrap(0 - static_cast<uint64_t>(n)));
    return Int(n / d);
}
R Mod(const Args& a) {
    int64_t n = ToInt64(a[0]), d = ToInt64(a[1]);
    if (d == 0) return Error{"runtime error: integer divide by zero"};
    // The remainder by -1 is 0, and computing it with % would be undefined for the smallest int64.
    if (d == -1) return Int(0);
    return Int(n % d);
}
// Compares whole numbers, so max 1.9 1 gives 1. Starting from the first argument needs at least
// one, which the table's minimum asks for.
template <bool Max>
R Extreme(const Args& a) {
    int64_t x = ToInt64(a[0]);
    for (const auto& v : a) x = Max ? std::max(x, ToInt64(v)) : std::min(x, ToInt64(v));
    return Int(x);
}
R Floor(const Args& a) {
    return Float(std::floor(ToFloat64(a[0])));
}
R Ceil(const Args& a) {
    return Float(std::ceil(ToFloat64(a[0])));
}
R Round(const Args& a) {
    INT(places, 1);
    double on = a.size() > 2 ? ToFloat64(a[2]) : 0.5;
    // Shifts the wanted digits before the point, rounds there and shifts back. For 3.14159 and 2
    // places digit is 314.159, the fraction 0.159 is below 0.5, and floor leads to 3.14; with on
    // at 0.1 it would be 3.15.
    double pow = std::pow(10.0, static_cast<double>(places));
    double digit = pow * ToFloat64(a[0]);
    double ip = 0;
    double frac = std::modf(digit, &ip);
    return Float((frac >= on ? std::ceil(digit) : std::floor(digit)) / pow);
}

// ---- dates -----------------------------------------------------------------------------

// A time argument: a time, or whole seconds since 1970; anything else is now.
Time DateArg(const Value& v) {
    if (v.is_time()) return v.time();
    if (v.json().is_number_integer())
        return InZone(Time{v.json().get<int64_t>(), 0, 0, "UTC"}, "Local");
    return Now();
}

R NowFn(const Args&) {
    return Value(Now());
}
R Date(const Args& a) {
    STR(layout, 0);
    return Str(FormatTime(InZone(DateArg(a[1]), "Local"), layout));
}
R DateInZone(const Args& a) {
    STR(layout, 0);
    STR(zone, 2);
    return Str(FormatTime(InZone(DateArg(a[1]), zone), layout));
}
R UnixEpoch(const Args& a) {
    if (!a[0].is_time()) return WrongType(a[0], "time.Time");
    return Str(std::to_string(a[0].time().sec));
}
R DateModify(const Args& a) {
    STR(change, 0);
    if (!a[1].is_time()) return WrongType(a[1], "time.Time");
    Time t = a[1].time();
    auto d = ParseDuration(change);
    // A change that does not parse as a duration leaves the time as it was, without an error.
    if (!d) return Value(t);
    // The remainder keeps the sign of the duration, so ns stays above -1000000000 and below
    // 2000000000 and one carry is enough. With nsec at 200000000, a change of half a second back
    // gives ns -300000000, a second is borrowed, and ns becomes 700000000.
    int64_t ns = static_cast<int64_t>(t.nsec) + *d % 1000000000;
    int64_t sec = t.sec + *d / 1000000000 + (ns >= 1000000000 ? 1 : ns < 0 ? -1 : 0);
    ns = (ns % 1000000000 + 1000000000) % 1000000000;
    std::string zone = t.zone;
    Time moved{sec, static_cast<int32_t>(ns), t.offset, t.zone};
    // The zone's offset may differ at the new instant.
    Time local = InZone(moved, "Local");
    // The recomputed offset is taken just when the local zone name at the new instant matches the
    // time's own; otherwise the old offset and zone are kept.
    if (local.zone == zone) return Value(local);
    return Value(moved);
}
R ToDate(const Args& a) {
    STR(layout, 0);
    STR(text, 1);
    // Text that does not match the layout gives the zero time rather than an error.
    return Value(ParseTime(layout, text, "Local").value_or(ZeroTime()));
}

// ---- lists -----------------------------------------------------------------------------

R List(const Args& a) {
    Json out = Json::array();
    for (const auto& v : a) out.push_back(v.json());
    return Value(std::move(out));
}
R First(const Args& a) {
    LIST(l, 0, "find first");
    // An empty list gives nil for first and last, while rest and initial give an empty list.
    return l.empty() ? Value() : a[0].Child(l.front());
}
R Last(const Args& a) {
    LIST(l, 0, "find last");
    return l.empty() ? Value() : a[0].Child(l.back());
}
R Rest(const Args& a) {
    LIST(l, 0, "find rest");
    if (l.empty()) return Value(Json::array());
    return Value(Json(l.begin() + 1, l.end()));
}
R Initial(const Args& a) {
    LIST(l, 0, "find initial");
    if (l.empty()) return Value(Json::array());
    return Value(Json(l.begin(), l.end() - 1));
}
R Append(const Args& a) {
    LIST(l, 0, "push");
    Json out = l;
    out.push_back(a[1].json());
    return Value(std::move(out));
}
R Prepend(const Args& a) {
    LIST(l, 0, "prepend");
    // Json::array is spelled out because a plain brace list could be read as an object when the
    // element is itself a pair of a text and a value.
    Json out = Json::array({a[1].json()});
    out.insert(out.end(), l.begin(), l.end());
    return Value(std::move(out));
}
// An order of values in which two are equivalent exactly when Go's
// reflect.DeepEqual holds them equal: of one kind (an int is not a float64) and
// equal in value, element by element.
int DeepCompare(const Json& x, const Json& y) {
    // Signed and unsigned storage count as one kind, since the same whole number may arrive in
    // either form; floats stay a kind of their own.
    auto kind = [](const Json& j) {
        return static_cast<int>(j.is_number_unsigned() ? Json::value_t::number_integer : j.type());
    };
    auto cmp = [](const auto& a, const auto& b) { return a < b ? -1 : b < a ? 1 : 0; };
    if (kind(x) != kind(y)) return cmp(kind(x), kind(y));
    switch (x.is_number_unsigned() ? Json::value_t::number_integer : x.type()) {
        case Json::value_t::boolean:
            return cmp(x.get<bool>(), y.get<bool>());
        case Json::value_t::number_integer:
            return CompareNumbers(x, y);
        case Json::value_t::number_float: {
            double a = x.get<double>(), b = y.get<double>();
            // NaN is put after the numbers, because cmp would call it equivalent to each of them
            // and the set would lose its consistent order.
            if (std::isnan(a) || std::isnan(b)) return cmp(std::isnan(a), std::isnan(b));
            return cmp(a, b);
        }
        case Json::value_t::string:
            return x.get_ref<const std::string&>().compare(y.get_ref<const std::string&>());
        case Json::value_t::array: {
            // The first difference decides, and length comes in last: [1, 2] sorts before [1, 2,
            // 3], and [1, 9] after it.
            for (size_t i = 0; i < x.size() && i < y.size(); ++i) {
                if (int c = DeepCompare(x[i], y[i])) return c;
            }
            return cmp(x.size(), y.size());
        }
        case Json::value_t::object: {
            auto i = x.begin(), j = y.begin();
            for (; i != x.end() && j != y.end(); ++i, ++j) {
                if (int c = i.key().compare(j.key())) return c;
                if (int c = DeepCompare(*i, *j)) return c;
            }
            return cmp(x.size(), y.size());
        }
        default:
            return 0;
    }
}
// Lets the sets hold pointers and compare what they point to, which spares copies; the elements
// must outlive the set and stay in place.
struct DeepLess {
    bool operator()(const Json* x, const Json* y) const { return DeepCompare(*x, *y) < 0; }
};
using DeepSet = std::set<const Json*, DeepLess>;

R Uniq(const Args& a) {
    LIST(l, 0, "find uniq");
    Json out = Json::array();
    DeepSet seen;
    for (const auto& e : l) {
        // Keeps the first of equal elements and the list's order: [1, 1.0, 1] gives [1, 1.0], as
        // an int and a float differ in DeepCompare.
        if (seen.insert(&e).second) out.push_back(e);
    }
    return Value(std::move(out));
}
R Has(const Args& a) {
    // nil counts as an empty list here, so the answer is false and not the type error LIST would
    // give.
    if (a[1].is_nil()) return Value(Json(false));
    LIST(l, 1, "find has");
    const Json& v = a[0].json();
    return Value(Json(
        std::any_of(l.begin(), l.end(), [&](const Json& e) { return DeepCompare(e, v) == 0; })));
}
R Without(const Args& a) {
    LIST(l, 0, "find without");
    DeepSet omit;
    for (size_t i = 1; i < a.size(); ++i) omit.insert(&a[i].json());
    Json out = Json::array();
    for (const auto& e : l) {
        if (!omit.count(&e)) out.push_back(e);
    }
    return Value(std::move(out));
}
// A list of whole numbers from `start` towards `stop` (not reached) by `step`.
R Range(int64_t start, int64_t stop, int64_t step) {
    // Counts the elements without reaching stop: untilStep 0 10 3 gives (10 - 0 - 1) / 3 + 1 = 4,
    // namely 0, 3, 6 and 9. A step of 0 or one leading away from stop leaves 0 and an empty list.
    // The distance is unsigned because it may exceed INT64_MAX.
    uint64_t count = 0;
    if (stop > start && step > 0) {
        count = (static_cast<uint64_t>(stop) - static_cast<uint64_t>(start) - 1) /
                    static_cast<uint64_t>(step) +
                1;
    } else if (stop < start && step < 0) {
        count = (static_cast<uint64_t>(start) - static_cast<uint64_t>(stop) - 1) /
                    (0 - static_cast<uint64_t>(step)) +
                1;
    }
    // A size that would overflow is charged as SIZE_MAX, and this stands before reserve, which
    // would otherwise allocate it first.
    budget::Bytes(count > SIZE_MAX / sizeof(Json) ? SIZE_MAX : count * sizeof(Json));
    Json out = Json::array();
    out.get_ref<Json::array_t&>().reserve(count);
    for (uint64_t i = 0; i < count; ++i) {
        out.push_back(Wrap(static_cast<uint64_t>(start) + i * static_cast<uint64_t>(step)));
    }
    return Value(std::move(out));
}
R Until(const Args& a) {
    INT(count, 0);
    // A negative count goes downwards: until -3 gives 0, -1, -2.
    return Range(0, count, count < 0 ? -1 : 1);
}
R UntilStep(const Args& a) {
    INT(start, 0);
    INT(stop, 1);
    INT(step, 2);
    return Range(start, stop, step);
}
R SortAlpha(const Args& a) {
    // Elements become text before sorting, so [10, 9] comes out as "10", "9".
    auto s = Strslice(a[0]);
    std::sort(s.begin(), s.end());
    return StringList(s);
}
R Compact(const Args& a) {
    LIST(l, 0, "compact");
    Json out = Json::array();
    for (const auto& e : l) {
        if (Truth(a[0].Child(e))) out.push_back(e);
    }
    return Value(std::move(out));
}
R Reverse(const Args& a) {
    LIST(l, 0, "find reverse");
    Json out = Json::array();
    for (auto it = l.rbegin(); it != l.rend(); ++it) out.push_back(*it);
    return Value(std::move(out));
}

// ---- dicts -----------------------------------------------------------------------------

R Dict(const Args& a) {
    Json out = Json::object();
    // Arguments are taken in pairs; a last key without a value gets "", and a repeated key keeps
    // its later value: dict "a" 1 "b" gives {"a": 1, "b": ""}.
    for (size_t i = 0; i < a.size(); i += 2) {
        out[Strval(a[i])] = i + 1 < a.size() ? a[i + 1].json() : Json("");
    }
    return Value(std::move(out));
}
R Get(const Args& a) {
    DICT(d, 0);
    STR(key, 1);
    auto it = d.find(key);
    return it == d.end() ? Str("") : a[0].Child(*it);
}
R Set(const Args& a) {
    DICT(d, 0);
    STR(key, 1);
    // Changes a copy, so the result has to be used: the dict passed in does not get the key. Unset
    // works the same way.
    Json out = d;
    out[key] = a[2].json();
    return Value(std::move(out));
}
R Unset(const Args& a) {
    DICT(d, 0);
    STR(key, 1);
    Json out = d;
    out.erase(key);
    return Value(std::move(out));
}
R HasKey(const Args& a) {
    DICT(d, 0);
    STR(key, 1);
    return Value(Json(d.contains(key)));
}
R Keys(const Args& a) {
    std::vector<std::string> out;
    for (size_t i = 0; i < a.size(); ++i) {
        DICT(d, i);
        for (const auto& [k, e] : d.items()) out.push_back(k);
    }
    return StringList(out);
}
R Values(const Args& a) {
    DICT(d, 0);
    Json out = Json::array();
    for (const auto& [k, e] : d.items()) out.push_back(e);
    return Value(std::move(out));
}
template <bool Keep>
R PickOrOmit(const Args& a) {
    DICT(d, 0);
    std::set<std::string> names;
    for (size_t i = 1; i < a.size(); ++i) {
        STR(k, i);
        names.insert(k);
    }
    Json out = Json::object();
    for (const auto& [k, e] : d.items()) {
        // count is 1 for a named key and 0 otherwise, so one comparison serves both: pick keeps
        // the 1s, omit the 0s.
        if (names.count(k) == (Keep ? 1u : 0u)) out[k] = e;
    }
    return Value(std::move(out));
}
// Keys of `src` missing or empty (false, 0, "", null, empty list or map) in
// `dst` are set; maps on both sides merge deeply.
void MergeInto(Json& dst, const Json& src) {
    for (const auto& [k, e] : src.items()) {
        auto it = dst.find(k);
        // A non-empty value in dst wins: {"a": 0, "b": {"x": 1}} merged with {"a": 5, "b": {"x":
        // 2, "y": 3}} gives {"a": 5, "b": {"x": 1, "y": 3}}.
        if (it == dst.end() || !Truth(Value::Borrow(*it))) {
            dst[k] = e;
        } else if (it->is_object() && e.is_object()) {
            MergeInto(*it, e);
        }
    }
}
R Merge(const Args& a) {
    DICT(d, 0);
    Json out = d;
    for (size_t i = 1; i < a.size(); ++i) {
        DICT(src, i);
        MergeInto(out, src);
    }
    return Value(std::move(out));
}

// ---- encodings -------------------------------------------------------------------------

R ToJson(const Args& a) {
    auto s = MarshalJson(a[0].json(), false);
    return Str(s ? *s : "");
}
R ToPrettyJson(const Args& a) {
    auto s = MarshalJson(a[0].json(), true);
    return Str(s ? *s : "");
}
R FromJson(const Args& a) {
    STR(s, 0);
    // Like text that is not JSON, a document nested too deeply gives no value.
    auto j = model::ParseJson(s);
    if (!j) return Value();
    return Value(FloatNumbers(*j));
}

constexpr std::string_view kB64 =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

R B64enc(const Args& a) {
    STR(s, 0);
    std::string out;
    size_t i = 0;
    for (; i + 2 < s.size(); i += 3) {
        // Three bytes make 24 bits, read off as four groups of 6. The uint8_t casts matter: a
        // negative char would set the high bits of n.
        uint32_t n = (uint8_t(s[i]) << 16) | (uint8_t(s[i + 1]) << 8) | uint8_t(s[i + 2]);
        for (int k = 3; k >= 0; --k) out += kB64[(n >> (6 * k)) & 63];
    }
    // One or two bytes are left. "M" is 0x4D, shifted to 0x4D0000, whose top groups 19 and 16 give
    // "TQ" and then "=="; two bytes give three letters and one "=".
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
    // Errors are returned as ordinary text, so they do not stop the template, and the bytes
    // decoded so far are dropped.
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
                // Ending between two quanta is the normal end; inside one the padding is missing
                // and the text is refused.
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
                // Takes back this step, as a line break fills no place in the quantum. At j = 0
                // the unsigned value wraps and the loop's ++j brings it back to 0.
                --j;
                continue;
            }
            // Padding may stand in the third or fourth place alone, as a quantum needs two letters
            // to give one byte.
            if (in != '=' || j < 2) return bad(si - 1);
            if (j == 2) {  // "==" expected
                while (newline(si)) ++si;
                if (si == s.size()) return bad(s.size());
                if (s[si] != '=') return bad(si - 1);
                ++si;
            }
            while (newline(si)) ++si;
            if (si < s.size()) return bad(si);
            end = true;
            break;
        }
        uint32_t n = quantum[0] << 18 | quantum[1] << 12 | quantum[2] << 6 | quantum[3];
        // A full quantum gives 3 bytes, a padded one j - 1: "TQ==" stops at j = 2 with n =
        // 0x4D0000 and yields the single byte "M".
        for (size_t k = 0; k + 1 < j || (!end && k < 3); ++k) {
            out += static_cast<char>((n >> (16 - 8 * k)) & 0xFF);
        }
        if (end) break;
    }
    return Str(out);
}

// ---- defaults and conversion -------------------------------------------------------------

R Default(const Args& a) {
    // The fallback comes first and the value second, so the value can be piped in; a fallback
    // given alone is returned.
    if (a.size() < 2 || !Truth(a[1])) return a[0];
    return a[1];
}
R Empty(const Args& a) {
    return Value(Json(!Truth(a[0])));
}
R Coalesce(const Args& a) {
    for (const auto& v : a) {
        if (Truth(v)) return v;
    }
    return Value();
}
R Ternary(const Args& a) {
    return Truth(a[2]) ? a[0] : a[1];
}
R FailFn(const Args& a) {
    STR(msg, 0);
    return Error{msg};
}
R ToStringFn(const Args& a) {
    return Str(Strval(a[0]));
}
R ToStrings(const Args& a) {
    return StringList(Strslice(a[0]));
}
R ToInt(const Args& a) {
    return Int(ToInt64(a[0]));
}
R ToFloat(const Args& a) {
    return Float(ToFloat64(a[0]));
}
R Atoi(const Args& a) {
    STR(s, 0);
    int64_t x = 0;
    std::string_view d = s;
    bool neg = !d.empty() && d[0] == '-';
    if (!d.empty() && (d[0] == '-' || d[0] == '+')) d.remove_prefix(1);
    // Decimal alone, unlike ToInt64: "010" gives 10 here and 8 there. Text with anything left over
    // gives 0.
    auto r = std::from_chars(d.data(), d.data() + d.size(), x);
    if (d.empty() || r.ptr != d.data() + d.size() || r.ec != std::errc()) return Int(0);
    return Int(neg ? -x : x);
}

// Maps a template name to its function with the smallest and largest number of arguments, -1
// meaning no limit. The functions read their required arguments without a size test, so these
// counts must be checked before a call. "and" and "or" carry no function, and a caller has to test
// for null.
const std::map<std::string_view, Function>& Table() {
    static const std::map<std::string_view, Function> kTable = {
        // Go's built-ins
        {"and", {nullptr, 1, -1}},
        {"or", {nullptr, 1, -1}},
        {"not", {Not, 1, 1}},
        {"len", {Len, 1, 1}},
        {"index", {Index, 1, -1}},
        {"slice", {Slice, 1, -1}},
        {"print", {Print, 0, -1}},
        {"printf", {Printf, 1, -1}},
        {"println", {Println, 0, -1}},
        {"html", {Html, 0, -1}},
        {"js", {Js, 0, -1}},
        {"urlquery", {Urlquery, 0, -1}},
        {"call", {Call, 1, -1}},
        {"eq", {Eq, 1, -1}},
        {"ne", {Ne, 2, 2}},
        {"lt", {Order<true, false>, 2, 2}},
        {"le", {Order<true, true>, 2, 2}},
        {"gt", {Order<false, false>, 2, 2}},
        {"ge", {Order<false, true>, 2, 2}},
        // strings
        {"upper", {Upper, 1, 1}},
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
        // math
        {"add", {Add, 0, -1}},
        {"add1", {Add1, 1, 1}},
        {"sub", {Sub, 2, 2}},
        {"mul", {Mul, 1, -1}},
        {"div", {Div, 2, 2}},
        {"mod", {Mod, 2, 2}},
        {"max", {Extreme<true>, 1, -1}},
        {"min", {Extreme<false>, 1, -1}},
        {"floor", {Floor, 1, 1}},
        {"ceil", {Ceil, 1, 1}},
        {"round", {Round, 2, -1}},
        // dates
        {"now", {NowFn, 0, 0}},
        {"date", {Date, 2, 2}},
        {"dateInZone", {DateInZone, 3, 3}},
        {"unixEpoch", {UnixEpoch, 1, 1}},
        {"dateModify", {DateModify, 2, 2}},
        {"toDate", {ToDate, 2, 2}},
        // lists
        {"list", {List, 0, -1}},
        {"first", {First, 1, 1}},
        {"last", {Last, 1, 1}},
        {"rest", {Rest, 1, 1}},
        {"initial", {Initial, 1, 1}},
        {"append", {Append, 2, 2}},
        {"prepend", {Prepend, 2, 2}},
        {"uniq", {Uniq, 1, 1}},
        {"has", {Has, 2, 2}},
        {"without", {Without, 1, -1}},
        {"sortAlpha", {SortAlpha, 1, 1}},
        {"compact", {Compact, 1, 1}},
        {"until", {Until, 1, 1}},
        {"untilStep", {UntilStep, 3, 3}},
        {"reverse", {Reverse, 1, 1}},
        // dicts
        {"dict", {Dict, 0, -1}},
        {"get", {Get, 2, 2}},
        {"set", {Set, 3, 3}},
        {"unset", {Unset, 2, 2}},
        {"hasKey", {HasKey, 2, 2}},
        {"keys", {Keys, 0, -1}},
        {"values", {Values, 1, 1}},
        {"pick", {PickOrOmit<true>, 1, -1}},
        {"omit", {PickOrOmit<false>, 1, -1}},
        {"merge", {Merge, 1, -1}},
        // encodings
        {"toJson", {ToJson, 1, 1}},
        {"toPrettyJson", {ToPrettyJson, 1, 1}},
        {"fromJson", {FromJson, 1, 1}},
        {"b64enc", {B64enc, 1, 1}},
        {"b64dec", {B64dec, 1, 1}},
        // defaults and logic
        {"default", {Default, 1, -1}},
        {"empty", {Empty, 1, 1}},
        {"coalesce", {Coalesce, 0, -1}},
        {"ternary", {Ternary, 3, 3}},
        {"fail", {FailFn, 1, 1}},
        // conversion
        {"toString", {ToStringFn, 1, 1}},
        {"toStrings", {ToStrings, 1, 1}},
        {"int", {ToInt, 1, 1}},
        {"int64", {ToInt, 1, 1}},
        {"float64", {ToFloat, 1, 1}},
        {"atoi", {Atoi, 1, 1}},
    };
    return kTable;
}

}  // namespace

// The pointer refers to an entry of the static table, which does not change after it is built, so
// it may be kept. An unknown name gives null.
const Function* FindFunction(std::string_view name) {
    auto it = Table().find(name);
    return it == Table().end() ? nullptr : &it->second;
}

bool IsFunction(std::string_view name) {
    return FindFunction(name) != nullptr;
}

// Decides what not, default, empty, coalesce, ternary, compact and merge treat as empty. A time is
// true whatever its value; text is judged by length, so "0" and "false" are true.
bool Truth(const Value& v) {
    if (v.is_time()) return true;
    const Json& j = v.json();
    switch (j.type()) {
        case Json::value_t::boolean:
            return j.get<bool>();
        case Json::value_t::number_integer:
            return j.get<int64_t>() != 0;
        case Json::value_t::number_unsigned:
            return j.get<uint64_t>() != 0;
        case Json::value_t::number_float:
            return j.get<double>() != 0;
        case Json::value_t::string:
            return !j.get_ref<const std::string&>().empty();
        case Json::value_t::array:
        case Json::value_t::object:
            return !j.empty();
        default:
            return false;
    }
}

}  // namespace rowferry::service::tmpl
