#pragma once
// Decimal texts of numbers, shared by fmt's verbs, JSON output and times.

#include <cstdint>
#include <string>

namespace rowferry::tmpl {

// Appends `v` in decimal, with zeros (or `pad`) in front up to `width` digits.
void AppendInt(std::string& out, int64_t v, int width, char pad = '0');

// Shortest decimal digits of |d| and the position of the decimal point.
struct Digits {
    std::string digits;
    int point = 0;  // digits[0] is worth 10^(point-1)
};
Digits ShortestDigits(double d);
// The digits as "1.5e+06", and as "1500000".
std::string ExpForm(const Digits& g, bool neg);
std::string FixedForm(const Digits& g, bool neg);
// "NaN", "+Inf" or "-Inf".
std::string SpecialFloat(double d);

}  // namespace rowferry::tmpl
