// The math, default and conversion functions of the library.

#include "template/library.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace rowferry::tmpl::library {

namespace {

// ---- math ------------------------------------------------------------------------------

R Add(const Args& a) {
    // Summed as unsigned so that overflow wraps. Arguments that are no numbers count as 0, and no
    // arguments at all give 0.
    uint64_t sum = 0;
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
    // INT64_MIN / -1 does not fit in an int64 and is undefined in C++. The unsigned negation wraps
    // it back to INT64_MIN and is right for every other number too.
    if (d == -1) return Int(Wrap(0 - static_cast<uint64_t>(n)));
    return Int(n / d);
}
R Mod(const Args& a) {
    int64_t n = ToInt64(a[0]), d = ToInt64(a[1]);
    if (d == 0) return Error{"runtime error: integer divide by zero"};
    // Any number leaves 0 when divided by -1; the operator itself would be undefined for
    // INT64_MIN.
    if (d == -1) return Int(0);
    return Int(n % d);
}
template <bool Max>
R Extreme(const Args& a) {
    // Starts from the first argument, so at least one is needed. Values are converted before they
    // are compared: the max of 1.9 and 1.2 is 1.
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
    // The optional third argument is the fraction from which digits round up. For 2.25 to 1 place,
    // `digit` is 22.5 and `frac` 0.5, which reaches the usual 0.5 and gives 23 / 10 = 2.3; with
    // 0.7 as the threshold it gives 2.2.
    double on = a.size() > 2 ? ToFloat64(a[2]) : 0.5;
    double pow = std::pow(10.0, static_cast<double>(places));
    double digit = pow * ToFloat64(a[0]);
    double ip = 0;
    double frac = std::modf(digit, &ip);
    return Float((frac >= on ? std::ceil(digit) : std::floor(digit)) / pow);
}

// ---- defaults and conversion -------------------------------------------------------------

R Default(const Args& a) {
    // The fallback comes first because a template pipeline passes its value as the last argument.
    // With one argument the fallback is the result.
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
    // Reached when no argument is true by Truth, or when there are none.
    return Value();
}
R Ternary(const Args& a) {
    // The condition comes last so that it can be piped in. Both choices are already evaluated by
    // then.
    return Truth(a[2]) ? a[0] : a[1];
}
R FailFn(const Args& a) {
    STR(msg, 0);
    // The message becomes the function's error, which is how a template stops itself on purpose.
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
    // Reads decimal digits only, unlike ToInt64: "010" gives 10 here but 8 there, and "0x10" gives
    // 0. Empty text, trailing characters and numbers out of range give 0 as well.
    auto r = std::from_chars(d.data(), d.data() + d.size(), x);
    if (d.empty() || r.ptr != d.data() + d.size() || r.ec != std::errc()) return Int(0);
    return Int(neg ? -x : x);
}

}  // namespace

void AddNumbers(FunctionTable& table) {
    // "int" and "int64" share one function, since whole results are int64 throughout. "round" and
    // "default" have no upper limit, but ignore arguments beyond those they read.
    table.insert({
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
        {"default", {Default, 1, -1}},
        {"empty", {Empty, 1, 1}},
        {"coalesce", {Coalesce, 0, -1}},
        {"ternary", {Ternary, 3, 3}},
        {"fail", {FailFn, 1, 1}},
        {"toString", {ToStringFn, 1, 1}},
        {"toStrings", {ToStrings, 1, 1}},
        {"int", {ToInt, 1, 1}},
        {"int64", {ToInt, 1, 1}},
        {"float64", {ToFloat, 1, 1}},
        {"atoi", {Atoi, 1, 1}},
    });
}

}  // namespace rowferry::tmpl::library
