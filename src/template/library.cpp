/*
 * Turns the loosely typed values of templates into the C++ types that the library's functions
 * compute with, and wraps their results as values again. AsString and AsInt are strict: a value of
 * another kind gives none, which the STR and INT macros turn into the error of WrongType. Strval,
 * ToInt64, ToFloat64 and Strslice are lenient and fall back to formatted text, zero or a
 * one-element list. A time is ruled out before the kind of the JSON decides anything.
 */
#include "template/library.h"

#include <charconv>
#include <cmath>

#include "template/print.h"

namespace rowferry::tmpl::library {

namespace {

// A float as a whole number, as Go converts it on amd64: out of range gives the
// smallest int64.
int64_t Truncate(double d) {
    // NaN fails both comparisons and so lands here too. The upper bound is 2^63 and excluded,
    // because INT64_MAX has no exact double. Without the check the cast below would be undefined.
    if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) return INT64_MIN;
    return static_cast<int64_t>(d);
}

// Go's strconv.ParseInt(s, 0, 64): a sign, then "0x", "0o", "0b" or a leading
// "0" select the base; "_" may separate digits after a base prefix.
std::optional<int64_t> ParseIntBase0(std::string_view s) {
    bool neg = !s.empty() && s[0] == '-';
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
    int base = 10;
    bool prefixed = false;
    if (s.size() > 1 && s[0] == '0') {
        char b = static_cast<char>(std::tolower(static_cast<unsigned char>(s[1])));
        // "0x1F" gives base 16 and leaves "1F"; "017" has no letter, so only the "0" goes and "17"
        // is read in base 8 as 15. "09" fails later, since 9 is no octal digit.
        base = b == 'x' ? 16 : b == 'o' ? 8 : b == 'b' ? 2 : 8;
        prefixed = base != 8 || b == 'o';
        s.remove_prefix(prefixed ? 2 : 1);
    }
    std::string digits;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '_') {
            digits += s[i];
        } else if (!prefixed || i == 0 || i + 1 == s.size() || s[i + 1] == '_') {
            return std::nullopt;
        }
    }
    uint64_t u = 0;
    auto r = std::from_chars(digits.data(), digits.data() + digits.size(), u, base);
    // The pointer check refuses trailing text such as "12ab". A negative number may be one larger
    // in size: 9223372036854775808 passes only with a minus sign, and the unsigned negation below
    // then yields INT64_MIN without signed overflow.
    if (digits.empty() || r.ptr != digits.data() + digits.size() || r.ec != std::errc() ||
        u > static_cast<uint64_t>(INT64_MAX) + (neg ? 1 : 0)) {
        return std::nullopt;
    }
    return neg ? static_cast<int64_t>(0 - u) : static_cast<int64_t>(u);
}

}  // namespace

Error WrongType(const Value& v, const char* want) {
    return Error{fmt::format("wrong type for value; expected {}; got {}", want, TypeName(v))};
}

// Callers compute in uint64_t because signed overflow is undefined in C++; the largest uint64_t
// comes back as -1.
int64_t Wrap(uint64_t x) {
    return static_cast<int64_t>(x);
}

std::optional<std::string> AsString(const Value& v) {
    if (v.is_time() || !v.json().is_string()) return std::nullopt;
    return v.json().get<std::string>();
}

std::optional<int64_t> AsInt(const Value& v) {
    const Json& j = v.json();
    if (v.is_time() || !j.is_number()) return std::nullopt;
    if (j.is_number_float()) {
        double d = j.get<double>();
        // 3.0 passes as 3, 3.5 does not. NaN differs from itself and so gives none.
        if (d != std::trunc(d)) return std::nullopt;
        return Truncate(d);
    }
    return j.get<int64_t>();
}

std::string Strval(const Value& v) {
    if (auto s = AsString(v)) return *s;
    return FormatValue(v);
}

int64_t ToInt64(const Value& v) {
    if (v.is_time()) return 0;
    const Json& j = v.json();
    if (j.is_number_float()) {
        double d = j.get<double>();
        return std::isfinite(d) ? Truncate(d) : 0;
    }
    if (j.is_number()) return j.get<int64_t>();
    if (j.is_boolean()) return j.get<bool>() ? 1 : 0;
    if (j.is_string()) {
        std::string s = j.get<std::string>();
        size_t dot = s.find('.');
        // Drops a fraction made only of zeros: "12.00" and "12." become "12". "1.5" keeps its dot,
        // fails to parse and gives 0.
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
        // The whole text must be a number, so "1.5kg" gives 0. For a number out of range
        // from_chars leaves `d` at 0.
        return r.ptr == s.data() + s.size() && !s.empty() ? d : 0;
    }
    return 0;
}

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

Value Str(std::string s) {
    return Value(Json(std::move(s)));
}

Value Int(int64_t x) {
    return Value(Json(x));
}

Value Float(double x) {
    return Value(Json(x));
}

Value StringList(const std::vector<std::string>& s) {
    return Value(Json(s));
}

int CompareNumbers(const Json& x, const Json& y) {
    // With NaN neither test holds and the result is 0, so DeepCompare settles NaN before it calls
    // this.
    if (x.is_number_float() || y.is_number_float()) {
        double a = x.get<double>(), b = y.get<double>();
        return a < b ? -1 : a > b ? 1 : 0;
    }
    if (x.is_number_unsigned() && y.is_number_unsigned()) {
        auto a = x.get<uint64_t>(), b = y.get<uint64_t>();
        return a < b ? -1 : a > b ? 1 : 0;
    }
    // An unsigned number above INT64_MAX is greater than any signed one. Without these two checks
    // 2^63 would turn negative in the conversion below and sort under -1.
    if (x.is_number_unsigned() && x.get<uint64_t>() > INT64_MAX) return 1;
    if (y.is_number_unsigned() && y.get<uint64_t>() > INT64_MAX) return -1;
    auto a = x.get<int64_t>(), b = y.get<int64_t>();
    return a < b ? -1 : a > b ? 1 : 0;
}

}  // namespace rowferry::tmpl::library
