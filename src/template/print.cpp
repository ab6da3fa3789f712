/*
 * Renders template values as text, either in the default form or as a format string asks. Sprintf
 * reads a directive into a Spec and hands it with one argument to FormatWith, while the other
 * entry points go through FormatValue and a default Spec. FormatWith deals with type names and
 * times itself, then FormatJsonWith picks a formatter by JSON type and calls itself for nested
 * elements. A verb that a formatter has no case for goes to BadVerb, which formats the value again
 * with v. Scalars get their width from Pad as the last step.
 */
#include "template/print.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "template/budget.h"
#include "template/datetime.h"
#include "template/digits.h"
#include "template/escape.h"
#include "template/utf8.h"

namespace rowferry::tmpl {

namespace {

// One parsed directive. The defaults describe a plain %v, so a default Spec is what FormatValue
// uses.
struct Spec {
    bool minus = false, plus = false, sharp = false, space = false, zero = false;
    // -1 means not given. That differs from an explicit 0 for the precision: "%.0f" prints no
    // decimals, while "%f" falls back to six.
    int width = -1, prec = -1;
    char verb = 'v';
};

// Fills s up to the width, which counts code points and not bytes, so "é" takes one column. Longer
// text is returned whole, never cut. The minus flag is tested before zero, so left-justified text
// is filled with spaces on the right even when both flags are set.
std::string Pad(std::string s, const Spec& sp, bool numeric) {
    if (sp.width < 0) return s;
    size_t len = 0;
    for (size_t i = 0; i < s.size(); i += DecodeRune(s, i).second) ++len;
    if (len >= static_cast<size_t>(sp.width)) return s;
    size_t n = sp.width - len;
    if (sp.minus) return s + std::string(n, ' ');
    if (sp.zero) {
        // Zeros go between the sign and the digits: -42 at width 6 has three to add at position 1
        // and becomes -00042. Text that is not numeric gets them at the very front.
        size_t at = numeric && !s.empty() && (s[0] == '-' || s[0] == '+' || s[0] == ' ') ? 1 : 0;
        return s.insert(at, std::string(n, '0'));
    }
    return std::string(n, ' ') + s;
}

std::string FormatWith(const Value& v, const Spec& sp);

// A verb that does not fit the value: %!verb(type=value), the value printed
// with %v and the verb's flags, width and precision.
std::string BadVerb(const Spec& sp, const Value& v) {
    if (v.is_nil()) return fmt::format("%!{}(<nil>)", sp.verb);
    // Every formatter has a case for v, so this second pass cannot come back here for the same
    // value and the recursion ends.
    Spec asV = sp;
    asV.verb = 'v';
    return fmt::format("%!{}({}={})", sp.verb, TypeName(v), FormatWith(v, asV));
}

// Reads u when isUnsigned is set and n otherwise; the caller passes 0 for the other one. The value
// v serves only for the message of a bad verb.
std::string FormatInt(int64_t n, uint64_t u, bool isUnsigned, const Spec& sp, const Value& v) {
    bool neg = !isUnsigned && n < 0;
    // The negation is done in unsigned arithmetic because the smallest int64_t has no positive
    // counterpart: -9223372036854775808 yields the magnitude 9223372036854775808 without signed
    // overflow.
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
            // The range test comes before the narrowing cast, so a number too large for a code
            // point becomes U+FFFD and does not wrap round to some other character.
            AppendUtf8(s, mag > 0x10FFFF ? 0xFFFD : static_cast<char32_t>(mag));
            return Pad(s, sp, false);
        }
        case 'q': {
            Spec plain;
            plain.verb = 'c';
            // The character is made with a fresh Spec, so the width and flags of the directive do
            // not end up inside the quotes; padding is applied once, to the quoted result.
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
    // For integers a precision is a minimum length, filled with zeros before the sign is added:
    // -42 with %.5d gives -00042.
    if (sp.prec >= 0 && body.size() < static_cast<size_t>(sp.prec)) {
        body.insert(0, sp.prec - body.size(), '0');
    }
    std::string sign = neg ? "-" : sp.plus ? "+" : sp.space ? " " : "";
    return Pad(sign + body, sp, true);
}

// Go's shortest %v text of a float64.
std::string ShortestFloat(double d) {
    // Infinities and NaN have no decimal digits, so they must leave before ShortestDigits is
    // called.
    if (!std::isfinite(d)) return SpecialFloat(d);
    Digits g = ShortestDigits(d);
    // The exponent of scientific notation is one less than the position of the decimal point:
    // 1234567 has its point after 7 digits, so exp is 6 and the exponent form is chosen, while
    // 123456 has 5 and stays in fixed form. Zero is given 0 outright.
    int exp = g.digits == "0" ? 0 : g.point - 1;
    bool neg = std::signbit(d);
    return exp < -4 || exp >= 6 ? ExpForm(g, neg) : FixedForm(g, neg);
}

std::string FormatDouble(double d, const Spec& sp, const Value& v) {
    std::string body;
    // The sign bit is read rather than comparing with zero, so negative zero keeps its minus. The
    // finite cases below format the absolute value and the sign is put back at the end.
    bool neg = std::signbit(d);
    if (!std::isfinite(d)) {
        body = SpecialFloat(d);
        if (body[0] == '+' && !sp.plus) body.erase(0, 1);
        Spec p = sp;
        // Zeros in front of an infinity or NaN would not read as a number, so the width is filled
        // with spaces even under the zero flag.
        p.zero = false;
        return Pad(body, p, true);
    }
    switch (sp.verb) {
        case 'v':
        case 'g':
        case 'G':
            if (sp.prec < 0) {
                body = ShortestFloat(std::fabs(d));
            } else {
                // For g the precision counts significant digits, and 0 is taken as 1.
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
        case 'b': {
            // A whole mantissa and a power of two: 5629499534213120p-50.
            auto bits = std::bit_cast<uint64_t>(d);
            int exp = static_cast<int>(bits >> 52 & 0x7FF);
            uint64_t mant = bits & ((uint64_t(1) << 52) - 1);
            // A stored exponent of 0 marks zero and the subnormal numbers, which have no implicit
            // leading bit and share the scale of exponent 1. Other numbers get bit 52 set.
            if (exp == 0) {
                exp = 1;
            } else {
                mant |= uint64_t(1) << 52;
            }
            // Removes the exponent bias and the 52 fraction bits, which makes the mantissa a whole
            // number. For 5.0 the stored exponent is 1025, so the result is -50.
            exp -= 1023 + 52;
            body = fmt::format("{}p{}{}", mant, exp >= 0 ? "+" : "", exp);
            break;
        }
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
            // to_chars writes no padding in the exponent: "p+1" is three characters from the p on,
            // and a 0 after the sign makes it "p+01".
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
std::string FormatString(const std::string& s, const Spec& sp, const Value& v) {
    // A precision cuts the text to that many code points first.
    std::string t = s;
    // The x and X verbs are left out because their precision counts bytes, and is applied in their
    // own case below.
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
            return Pad(Quote(t, sp.plus), sp, false);
        case 'x':
        case 'X': {
            std::string out;
            size_t len = sp.prec >= 0 ? std::min(t.size(), static_cast<size_t>(sp.prec)) : t.size();
            for (size_t i = 0; i < len; ++i) {
                if (i > 0 && sp.space) out += ' ';
                // With the space flag each byte carries its own prefix, otherwise only the first:
                // "hi" is "0x68 0x69" with "% #x" and "0x6869" with "%#x".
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

// Dispatches on the JSON type. Flags, width and precision apply to the elements of an array or
// object and not to the brackets: [1,2] with %3v gives "[  1   2]".
std::string FormatJsonWith(const Value& v, const Spec& sp) {
    const Json& j = v.json();
    switch (j.type()) {
        case Json::value_t::null:
            if (sp.verb == 'v') return Pad("<nil>", sp, false);
            return BadVerb(sp, v);
        case Json::value_t::boolean:
            if (sp.verb == 'v' || sp.verb == 't')
                return Pad(j.get<bool>() ? "true" : "false", sp, false);
            return BadVerb(sp, v);
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
            // A whole number from JSON is a float64 but for its exact digits,
            // which %v (without a precision) and %d print.
            if (v.is_json_whole() && sp.verb != 'd' && (sp.verb != 'v' || sp.prec >= 0)) {
                return FormatDouble(j.get<double>(), sp, v);
            }
            // Unsigned numbers take their own path because those above the int64_t maximum would
            // not survive the signed one.
            if (j.is_number_unsigned()) return FormatInt(0, j.get<uint64_t>(), true, sp, v);
            return FormatInt(j.get<int64_t>(), 0, false, sp, v);
        case Json::value_t::number_float:
            return FormatDouble(j.get<double>(), sp, v);
        case Json::value_t::string:
            return FormatString(j.get_ref<const std::string&>(), sp, v);
        case Json::value_t::array: {
            bool goSyntax = sp.verb == 'v' && sp.sharp;  // []interface {}{1, "a"}
            std::string out = goSyntax ? "[]interface {}{" : "[";
            for (size_t i = 0; i < j.size(); ++i) {
                if (i > 0) out += goSyntax ? ", " : " ";
                out += goSyntax && j[i].is_null() ? "interface {}(nil)"
                                                  : FormatJsonWith(v.Child(j[i]), sp);
                // The size is reported after each element, so a large value is measured while it
                // grows rather than once it is complete.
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
                // Keys are formatted with the same Spec as the values, so %#v quotes them and a
                // width pads them. The temporary Value is there for the message of a bad verb.
                out += FormatString(k, sp, Value(Json(k))) + ":" +
                       (goSyntax && e.is_null() ? "interface {}(nil)"
                                                : FormatJsonWith(v.Child(e), sp));
                budget::Bytes(out.size());
            }
            return out + (goSyntax ? "}" : "]");
        }
        default:
            return "";
    }
}

// The order of tests matters: T works for every kind of value, and a time must be caught before
// its JSON form is looked at. Times accept only v and s besides T, and ignore a precision.
std::string FormatWith(const Value& v, const Spec& sp) {
    if (sp.verb == 'T') return Pad(TypeName(v), sp, false);
    if (v.is_time()) {
        if (sp.verb == 'v' || sp.verb == 's') {
            return Pad(FormatTime(v.time(), "2006-01-02 15:04:05.999999999 -0700 MST"), sp, false);
        }
        return BadVerb(sp, v);
    }
    return FormatJsonWith(v, sp);
}

}  // namespace

std::string FormatValue(const Value& v) {
    return FormatWith(v, Spec{});
}

// Puts a space between two neighbours only when neither is a string: 1, 2, "a", 3 gives "1 2a3". A
// time counts as no string, whatever its JSON form.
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

// Unlike Sprint, separates all arguments with a space, strings too. No arguments give just the
// newline.
std::string Sprintln(const std::vector<Value>& args) {
    std::string out;
    for (size_t i = 0; i < args.size(); ++i) {
        if (i > 0) out += ' ';
        out += FormatValue(args[i]);
    }
    return out + "\n";
}

// Copies literal text and handles a directive in a fixed order: flags, width, precision, argument
// index, verb. Errors do not stop the call but are written into the output; only a missing verb
// ends the loop, since the format is used up by then. The position in args is kept in next, which
// stars and verbs both advance.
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
                // A zero after a minus is dropped here. In the order "0-" both flags stay set, and
                // Pad prefers the minus.
                sp.zero = !sp.minus;
            } else {
                break;
            }
        }
        // An explicit argument index "[n]" picks the next argument to use.
        bool goodIndex = true;
        // Called before the width, the precision and the verb, since an index may stand at each
        // place. It moves next for good: after "%[2]d" a plain "%d" takes the third argument. A
        // bad index is skipped up to its bracket, so that the verb can still be read and reported.
        auto index = [&] {
            if (i >= f.size() || f[i] != '[') return;
            reordered = true;
            size_t close = f.find(']', i);
            // Starting at 0 rejects empty brackets and numbers that overflow, because from_chars
            // then leaves n unchanged and the test for n below 1 fails it. Trailing characters as
            // in "[2x]" are caught by comparing r.ptr with the bracket.
            int64_t n = 0;
            auto r = std::from_chars(f.data() + i + 1, f.data() + std::min(close, f.size()), n);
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
        // Reads a width or precision, from digits or from an argument for a star. With neither, or
        // with a refused number, the old content of into stays.
        auto number = [&](int& into, const char* bad) {
            index();
            if (i < f.size() && f[i] == '*') {
                ++i;
                const Json& w = next < args.size() ? args[next].json() : Json();
                if (w.is_number_integer() && w.get<int64_t>() >= -kTooLarge &&
                    w.get<int64_t>() <= kTooLarge) {
                    into = static_cast<int>(args[next].json().get<int64_t>());
                } else {
                    out += bad;
                }
                // A star uses up its argument even when that is unsuitable. With a single
                // argument, "%*d" takes it as the width and then reports the verb's own as
                // missing.
                ++next;
                return;
            }
            size_t start = i;
            while (i < f.size() && std::isdigit(static_cast<unsigned char>(f[i]))) ++i;
            if (i > start) {
                // On overflow from_chars leaves n alone, so this start value makes a huge number
                // count as too large.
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
        // Digits cannot give a negative width, because a minus is read as a flag; a star can, and
        // -8 then means left-justified in 8 columns.
        if (sp.width < -1) {
            sp.minus = true;
            sp.width = -sp.width;
        }
        if (i < f.size() && f[i] == '.') {
            ++i;
            // A dot with no digits after it means precision 0.
            sp.prec = 0;
            number(sp.prec, "%!(BADPREC)");
            // A negative precision from a star counts as none given.
            if (sp.prec < 0) sp.prec = -1;
        }
        index();
        if (i >= f.size()) {
            out += "%!(NOVERB)";
            break;
        }
        auto [r, n] = DecodeRune(f, i);
        i += n;
        // A percent sign uses no argument, so it is handled before the checks of the index and of
        // the remaining arguments.
        if (r == '%') {
            out += '%';
            continue;
        }
        sp.verb = static_cast<char>(r);
        if (r >= 0x80) {
            // The cast above keeps only the low byte, so U+0164 would pass for the verb d. No
            // formatter has a case for the question mark.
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
    // Once an index has been used, next no longer tells which arguments were printed, so leftovers
    // are listed only for formats without one.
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

std::string FormatJson(const Json& j) {
    return FormatValue(Value(FloatNumbers(j)));
}

std::string FormatFloat(double d) {
    // A Json built from a double keeps the float type, so even a whole d is printed by
    // FormatDouble and not by FormatInt.
    return FormatValue(Value(Json(d)));
}

}  // namespace rowferry::tmpl
