// The built-in functions of Go's text/template: comparison, len, index, slice,
// the print family and the escapers.

#include "template/library.h"

#include <fmt/format.h>

#include "template/escape.h"
#include "template/print.h"

namespace rowferry::tmpl::library {

namespace {

// ---- comparison ----------------------------------------------------------------------

enum class Basic { Invalid, Bool, Number, String, Time, Other };

// Times are tested first, so a time is never classed by what its json() holds. Integers and floats
// share one kind, which lets 1 be compared with 1.5.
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

// Arrays and objects are refused even against null. Null equals null and is merely unequal to a
// bool, number, string or time, but two other kinds that differ give an error: 1 against "1" fails
// instead of giving false.
Result<bool> Equal(const Value& x, const Value& y) {
    Basic kx = BasicKind(x), ky = BasicKind(y);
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
            // Offset and zone name are left out, so one instant shown in two zones counts as
            // equal.
            return x.time().sec == y.time().sec && x.time().nsec == y.time().nsec;
        default:
            return x.json() == y.json();
    }
}

// Only two numbers or two strings have an order here. Since the other kinds are ruled out and the
// kinds must match, get_ref below is reached with strings on both sides.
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

// True as soon as one later argument equals the first. What follows the match is not looked at: 1,
// 1, "a" gives true, while 1, "a", 1 fails on "a".
R Eq(const Args& a) {
    if (a.size() < 2) return Error{"missing argument for comparison"};
    for (size_t i = 1; i < a.size(); ++i) {
        auto e = Equal(a[0], a[i]);
        if (!e) return e.error();
        if (*e) return Value(Json(true));
    }
    return Value(Json(false));
}

R Ne(const Args& a) {
    auto e = Equal(a[0], a[1]);
    if (!e) return e.error();
    return Value(Json(!*e));
}

// One body serves lt, le, gt and ge. Greater-than is Less with its operands swapped, and OrEqual
// adds an Equal test only when Less said no: for ge with 3 and 3, Less gives false and Equal then
// gives true.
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
    // Strings are measured in bytes, so a two-byte UTF-8 letter counts as 2.
    size_t n = j.is_string() ? j.get_ref<const std::string&>().size() : j.size();
    return Value(Json(static_cast<int64_t>(n)));
}

// `cap` itself passes, because Slice may end at the length; Index refuses that value on its own.
// An unsigned number too large for int64_t turns negative in the conversion and fails the x < 0
// test.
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

// Each further argument goes one level deeper into the result of the previous step. For {"a": [5,
// 7]}, the arguments "a" and 1 select the array and then 7. A null reached with arguments left is
// an error.
R Index(const Args& a) {
    Value item = a[0];
    if (item.is_nil()) return Error{"index of untyped nil"};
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
                // A string yields the byte at that position as a number; unsigned char keeps bytes
                // from 128 up positive.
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
            // A missing key is no error: the step gives a default Value.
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
    // Starts as the whole range; given indexes overwrite it in order and a third is appended. With
    // "abcdef", 1 and 3 make it {1, 3} and yield "bc", while 2 alone makes it {2, 6}.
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
    // The third index only has to be no smaller than the end; it does not change which elements
    // are returned.
    if (idx.size() == 3 && idx[1] > idx[2]) {
        return Error{fmt::format("invalid slice index: {} > {}", idx[1], idx[2])};
    }
    std::vector<Value> out;
    for (int64_t k = idx[0]; k < idx[1]; ++k) out.push_back(item.Child(j[k]));
    return Value::List(out);
}

// The text of the arguments of html, js and urlquery.
std::string EvalArgs(const Args& a) {
    // A single string is passed on as it stands. Anything else goes through Sprint, with nulls
    // replaced first so that they print as "<no value>".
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
// Both paths give an error: nothing passed here is treated as callable.
R Call(const Args& a) {
    if (a[0].is_nil()) return Error{"call of nil"};
    return Error{"non-function of type " + TypeName(a[0])};
}
}  // namespace

// The two numbers bound the argument count, -1 meaning no upper bound. Functions such as Not, Len
// and Ne read a[0] or a[1] without checking the size, so the bounds must be enforced before a
// call. "and" and "or" carry a null pointer and must not be called through it.
void AddBuiltins(FunctionTable& table) {
    table.insert({{"and", {nullptr, 1, -1}},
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
                  {"ge", {Order<false, true>, 2, 2}}});
}

}  // namespace rowferry::tmpl::library
