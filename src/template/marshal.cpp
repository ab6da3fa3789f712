/*
 * Turns a Json value into text by walking it recursively and appending to one string that all
 * levels share. MarshalJson starts the walk at depth 0; MarshalTo writes each value, calls itself
 * for elements and members, and leaves strings and keys to AppendString. A float that is not
 * finite stops the walk: the error passes up through every level and the text written so far is
 * dropped. The budget is checked at each element, in the compact form too.
 */
#include "template/marshal.h"

#include <cmath>

#include <fmt/format.h>

#include "template/budget.h"
#include "template/digits.h"
#include "template/escape.h"
#include "template/utf8.h"

namespace rowferry::tmpl {

namespace {

// A JSON string: "\a" and "\v" have no short escape in JSON, and <, >, &, the
// line and paragraph separators and invalid bytes are written as \u escapes.
void AppendString(std::string& out, const std::string& s) {
    out += '"';
    for (size_t i = 0; i < s.size();) {
        auto [r, n] = DecodeRune(s, i);
        bool invalid = r == 0xFFFD && n == 1;
        i += n;
        auto e = r == '\a' || r == '\v' ? std::nullopt : BackslashEscape(r);
        if (e) {
            out += *e;
        } else if (r < 0x20 || r == '<' || r == '>' || r == '&' || r == 0x2028 || r == 0x2029 ||
                   invalid) {
            out += fmt::format("\\u{:04x}", static_cast<uint32_t>(r));
        } else {
            AppendUtf8(out, r);
        }
    }
    out += '"';
}

Status MarshalTo(std::string& out, const Json& j, bool pretty, int depth) {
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
                return Fail("json: unsupported value: " + SpecialFloat(d));
            }
            double a = std::fabs(d);
            Digits g = ShortestDigits(d);
            // 1e-7 and 1e21 take the exponent form, while 1e20 is written out in full. Zero is
            // below 1e-6 but has to stay "0", hence the first test.
            if (a != 0 && (a < 1e-6 || a >= 1e21)) {
                std::string e = ExpForm(g, d < 0);
                size_t n = e.size();
                // Drops the leading zero of a two-digit negative exponent: "1e-07" becomes "1e-7".
                // Positive exponents are 21 or more here and have none.
                if (n >= 4 && e[n - 4] == 'e' && e[n - 3] == '-' && e[n - 2] == '0')
                    e.erase(n - 2, 1);
                out += e;
            } else {
                // signbit is also true for negative zero, which d < 0 would miss.
                out += FixedForm(g, std::signbit(d));
            }
            return std::nullopt;
        }
        case Json::value_t::string:
            AppendString(out, j.get_ref<const std::string&>());
            return std::nullopt;
        case Json::value_t::array: {
            out += '[';
            for (size_t i = 0; i < j.size(); ++i) {
                if (i > 0) out += ',';
                newline(depth + 1);
                if (auto st = MarshalTo(out, j[i], pretty, depth + 1)) return st;
            }
            // An empty array gets no line break and stays "[]" in the pretty form too; objects do
            // the same.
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
                AppendString(out, k);
                out += pretty ? ": " : ":";
                if (auto st = MarshalTo(out, e, pretty, depth + 1)) return st;
            }
            if (!j.empty()) newline(depth);
            out += '}';
            return std::nullopt;
        }
        // Binary and discarded values have no JSON form and are written as null.
        default:
            out += "null";
            return std::nullopt;
    }
}

}  // namespace

Result<std::string> MarshalJson(const Json& j, bool pretty) {
    std::string out;
    if (auto st = MarshalTo(out, j, pretty, 0)) return *st;
    return out;
}

}  // namespace rowferry::tmpl
