/*
 * Breaks a double into its shortest decimal digits and the position of the decimal point, then
 * writes them in exponent or fixed form; it also appends padded integers to a text. ShortestDigits
 * drops the sign, so callers pass it to ExpForm or FixedForm separately.
 */
#include "template/digits.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>

namespace rowferry::tmpl {

// The width does not count the sign: -5 at width 2 with zeros gives "-05".
void AppendInt(std::string& out, int64_t v, int width, char pad) {
    if (v < 0) {
        out += '-';
        v = -v;
    }
    std::string digits = std::to_string(v);
    if (static_cast<int>(digits.size()) < width) out.append(width - digits.size(), pad);
    out += digits;
}

// Needs a finite number, since the text of infinity or NaN has no exponent to split at. 1234.5 is
// written as "1.2345e+03", giving digits "12345" and point 4.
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
    std::from_chars(s.data() + e + (s[e + 1] == '+' ? 2 : 1), s.data() + s.size(), exp);
    out.point = exp + 1;
    while (out.digits.size() > 1 && out.digits.back() == '0') out.digits.pop_back();
    return out;
}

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
    // Digits "5" with point -1 give "0.05", and "12" with point 4 gives "1200".
    if (g.point <= 0) {
        out += "0." + std::string(-g.point, '0') + g.digits;
    } else if (static_cast<size_t>(g.point) >= g.digits.size()) {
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

}  // namespace rowferry::tmpl
