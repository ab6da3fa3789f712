// The list and dict functions of the library. Lists and dicts are never
// changed: every function that changes one gives a new one.

#include "template/library.h"

#include <algorithm>
#include <cmath>
#include <set>

#include <fmt/format.h>

#include "template/budget.h"

namespace rowferry::tmpl::library {

namespace {

// ---- lists -----------------------------------------------------------------------------

// The elements of the list `l`, the value `a` holds, from `from` up to `to`.
std::vector<Value> Elements(const Value& a, const Json& l, size_t from, size_t to) {
    // Needs `from` <= `to` <= the size of `l`; otherwise the unsigned subtraction wraps to a huge
    // reservation.
    std::vector<Value> out;
    out.reserve(to - from);
    for (size_t i = from; i < to; ++i) out.push_back(a.Child(l[i]));
    return out;
}

R List(const Args& a) {
    return Value::List(a);
}
R First(const Args& a) {
    LIST(l, 0, "find first");
    // An empty list gives a default Value, not an error; Last does the same.
    return l.empty() ? Value() : a[0].Child(l.front());
}
R Last(const Args& a) {
    LIST(l, 0, "find last");
    return l.empty() ? Value() : a[0].Child(l.back());
}
R Rest(const Args& a) {
    LIST(l, 0, "find rest");
    // An empty list must leave here, since Elements would be asked for the range from 1 to 0.
    if (l.empty()) return Value(Json::array());
    return Value::List(Elements(a[0], l, 1, l.size()));
}
R Initial(const Args& a) {
    LIST(l, 0, "find initial");
    // Guards the subtraction below: for an empty list, size minus one would wrap to the largest
    // size_t.
    if (l.empty()) return Value(Json::array());
    return Value::List(Elements(a[0], l, 0, l.size() - 1));
}
R Append(const Args& a) {
    LIST(l, 0, "push");
    auto out = Elements(a[0], l, 0, l.size());
    // The new value goes in as one element, even when it is itself a list.
    out.push_back(a[1]);
    return Value::List(out);
}
R Prepend(const Args& a) {
    LIST(l, 0, "prepend");
    std::vector<Value> out = {a[1]};
    for (const auto& e : l) out.push_back(a[0].Child(e));
    return Value::List(out);
}
// An order of values in which two are equivalent exactly when Go's
// reflect.DeepEqual holds them equal: of one kind (an int is not a float64, and
// a whole number from JSON is a float64) and equal in value, element by element.
int DeepCompare(const Value& x, const Value& y) {
    // The kind decides before the value does. A whole number that came from JSON counts as a
    // float, so it can equal 2.0 but not an integer 2 computed by a function. Signed and unsigned
    // integers share one kind.
    auto kind = [](const Value& v) {
        const Json& j = v.json();
        if (v.is_json_whole() || j.is_number_float())
            return static_cast<int>(Json::value_t::number_float);
        return static_cast<int>(j.is_number_integer() ? Json::value_t::number_integer : j.type());
    };
    auto cmp = [](const auto& a, const auto& b) { return a < b ? -1 : b < a ? 1 : 0; };
    const Json &jx = x.json(), &jy = y.json();
    // Values of different kinds are ordered by the number of their kind. The order itself has no
    // meaning, but it must be consistent for DeepSet to work.
    if (kind(x) != kind(y)) return cmp(kind(x), kind(y));
    switch (static_cast<Json::value_t>(kind(x))) {
        case Json::value_t::boolean:
            return cmp(jx.get<bool>(), jy.get<bool>());
        case Json::value_t::number_integer:
            return CompareNumbers(jx, jy);
        case Json::value_t::number_float: {
            // NaNs are equivalent to one another and sort after all other numbers. CompareNumbers
            // would call NaN equal to every number, which would break the strict ordering that
            // std::set requires.
            bool nx = jx.is_number_float() && std::isnan(jx.get<double>());
            bool ny = jy.is_number_float() && std::isnan(jy.get<double>());
            if (nx || ny) return cmp(nx, ny);
            return CompareNumbers(jx, jy);
        }
        case Json::value_t::string:
            return jx.get_ref<const std::string&>().compare(jy.get_ref<const std::string&>());
        case Json::value_t::array: {
            // The first differing element decides; if there is none, the shorter list comes first,
            // so [1] sorts before [1, 2].
            for (size_t i = 0; i < jx.size() && i < jy.size(); ++i) {
                if (int c = DeepCompare(x.Child(jx[i]), y.Child(jy[i]))) return c;
            }
            return cmp(jx.size(), jy.size());
        }
        case Json::value_t::object: {
            // Walks both dicts in step, which relies on both giving their keys in the same order.
            // At each position the key is compared before its value, and a dict that runs out
            // first is the smaller.
            auto i = jx.begin(), j = jy.begin();
            for (; i != jx.end() && j != jy.end(); ++i, ++j) {
                if (int c = i.key().compare(j.key())) return c;
                if (int c = DeepCompare(x.Child(*i), y.Child(*j))) return c;
            }
            return cmp(jx.size(), jy.size());
        }
        default:
            return 0;
    }
}
// Lets std::set find equal values by DeepCompare, so Uniq and Without need not compare each
// element with every other one.
struct DeepLess {
    bool operator()(const Value& x, const Value& y) const { return DeepCompare(x, y) < 0; }
};
using DeepSet = std::set<Value, DeepLess>;

R Uniq(const Args& a) {
    LIST(l, 0, "find uniq");
    std::vector<Value> out;
    DeepSet seen;
    for (const auto& e : l) {
        Value v = a[0].Child(e);
        // insert reports true only for a value not seen before, so the first of several equal
        // elements keeps its place: [3, 1, 3] gives [3, 1].
        if (seen.insert(v).second) out.push_back(v);
    }
    return Value::List(out);
}
R Has(const Args& a) {
    // The list is the second argument here. A nil list holds nothing and gives false; without this
    // line LIST would return an error for it.
    if (a[1].is_nil()) return Value(Json(false));
    LIST(l, 1, "find has");
    return Value(Json(std::any_of(
        l.begin(), l.end(), [&](const Json& e) { return DeepCompare(a[1].Child(e), a[0]) == 0; })));
}
R Without(const Args& a) {
    LIST(l, 0, "find without");
    // Every argument after the list is a value to leave out. With the list alone the set is empty
    // and all elements stay.
    DeepSet omit(a.begin() + 1, a.end());
    std::vector<Value> out;
    for (const auto& e : l) {
        Value v = a[0].Child(e);
        if (!omit.count(v)) out.push_back(v);
    }
    return Value::List(out);
}
// A list of whole numbers from `start` towards `stop` (not reached) by `step`.
R Range(int64_t start, int64_t stop, int64_t step) {
    // Stays 0, giving an empty list, when `step` is 0 or points away from `stop`. The distances
    // are taken in uint64_t, because the span between two int64 values can exceed INT64_MAX.
    // Subtracting 1 and adding 1 rounds up: from 0 to 10 by 3 is 9 / 3 + 1 = 4 numbers, namely 0,
    // 3, 6, 9.
    uint64_t count = 0;
    if (stop > start && step > 0) {
        count = (static_cast<uint64_t>(stop) - static_cast<uint64_t>(start) - 1) /
                    static_cast<uint64_t>(step) +
                1;
    } else if (stop < start && step < 0) {
        // Negating the step as unsigned gives its size even for INT64_MIN. From 5 to 0 by -2 is 4
        // / 2 + 1 = 3 numbers: 5, 3, 1.
        count = (static_cast<uint64_t>(start) - static_cast<uint64_t>(stop) - 1) /
                    (0 - static_cast<uint64_t>(step)) +
                1;
    }
    // The budget hears of the size before the memory is reserved, as a template can ask for a huge
    // range with one short call. The cap keeps the multiplication from overflowing to a small
    // number.
    budget::Bytes(count > SIZE_MAX / sizeof(Json) ? SIZE_MAX : count * sizeof(Json));
    Json out = Json::array();
    out.get_ref<Json::array_t&>().reserve(count);
    for (uint64_t i = 0; i < count; ++i) {
        // A negative step works through wrap-around: adding its unsigned form to 5 once for -2
        // gives 3.
        out.push_back(Wrap(static_cast<uint64_t>(start) + i * static_cast<uint64_t>(step)));
    }
    return Value(std::move(out));
}
R Until(const Args& a) {
    INT(count, 0);
    // A negative count runs downwards: -3 gives 0, -1, -2.
    return Range(0, count, count < 0 ? -1 : 1);
}
R UntilStep(const Args& a) {
    INT(start, 0);
    INT(stop, 1);
    INT(step, 2);
    return Range(start, stop, step);
}
R SortAlpha(const Args& a) {
    // Elements are sorted as texts and returned as texts, so 10 comes before 9. Nulls are dropped,
    // and a value that is no list becomes a list of one.
    auto s = Strslice(a[0]);
    std::sort(s.begin(), s.end());
    return StringList(s);
}
R Compact(const Args& a) {
    LIST(l, 0, "compact");
    std::vector<Value> out;
    for (const auto& e : l) {
        Value v = a[0].Child(e);
        if (Truth(v)) out.push_back(v);
    }
    return Value::List(out);
}
R Reverse(const Args& a) {
    LIST(l, 0, "find reverse");
    auto out = Elements(a[0], l, 0, l.size());
    std::reverse(out.begin(), out.end());
    return Value::List(out);
}

// ---- dicts -----------------------------------------------------------------------------

// The members of the dict `d`, the value `a` holds.
std::map<std::string, Value> Members(const Value& a, const Json& d) {
    // The map is a new one, so Set, Unset and Merge can edit it and build their result from it
    // while the dict they were given stays as it is.
    std::map<std::string, Value> out;
    for (const auto& [k, e] : d.items()) out.emplace(k, a.Child(e));
    return out;
}

R Dict(const Args& a) {
    std::map<std::string, Value> out;
    for (size_t i = 0; i < a.size(); i += 2) {
        // Arguments are taken in pairs. Keys of any kind become text, a repeated key keeps its
        // last value, and a final key without a value gets the empty text.
        out.insert_or_assign(Strval(a[i]), i + 1 < a.size() ? a[i + 1] : Str(""));
    }
    return Value::Dict(out);
}
R Get(const Args& a) {
    DICT(d, 0);
    STR(key, 1);
    auto it = d.find(key);
    // A missing key gives the empty text, not nil or an error; HasKey tells it apart from a key
    // that holds an empty text.
    return it == d.end() ? Str("") : a[0].Child(*it);
}
R Set(const Args& a) {
    DICT(d, 0);
    STR(key, 1);
    auto out = Members(a[0], d);
    out.insert_or_assign(key, a[2]);
    return Value::Dict(out);
}
R Unset(const Args& a) {
    DICT(d, 0);
    STR(key, 1);
    auto out = Members(a[0], d);
    out.erase(key);
    return Value::Dict(out);
}
R HasKey(const Args& a) {
    DICT(d, 0);
    STR(key, 1);
    return Value(Json(d.contains(key)));
}
R Keys(const Args& a) {
    std::vector<std::string> out;
    // Keys of several dicts follow one another in argument order. A key found in two dicts is
    // listed twice.
    for (size_t i = 0; i < a.size(); ++i) {
        DICT(d, i);
        for (const auto& [k, e] : d.items()) out.push_back(k);
    }
    return StringList(out);
}
R Values(const Args& a) {
    DICT(d, 0);
    std::vector<Value> out;
    // Uses the same iteration order as Keys, so for one dict the two results line up.
    for (const auto& e : d) out.push_back(a[0].Child(e));
    return Value::List(out);
}
template <bool Keep>
R PickOrOmit(const Args& a) {
    DICT(d, 0);
    std::set<std::string> names;
    for (size_t i = 1; i < a.size(); ++i) {
        STR(k, i);
        names.insert(k);
    }
    std::map<std::string, Value> out;
    for (const auto& [k, e] : d.items()) {
        // count is 0 or 1, so one comparison serves both functions. With {a: 1, b: 2} and the name
        // "a", pick gives {a: 1} and omit gives {b: 2}. Names that the dict lacks have no effect.
        if (names.count(k) == (Keep ? 1u : 0u)) out.emplace(k, a[0].Child(e));
    }
    return Value::Dict(out);
}
// Sets the keys of the dict `s`, which `src` holds, that `dst` lacks or holds
// empty (false, 0, "", null, empty list or map); maps on both sides merge deeply.
void MergeInto(std::map<std::string, Value>& dst, const Value& src, const Json& s) {
    for (const auto& [k, e] : s.items()) {
        Value from = src.Child(e);
        auto it = dst.find(k);
        if (it == dst.end() || !Truth(it->second)) {
            dst.insert_or_assign(k, from);
        } else if (it->second.json().is_object() && e.is_object()) {
            // Members returns a separate map, so the merged result has to be stored back. When
            // only one side is a dict, neither branch runs and the value in `dst` stays.
            auto inner = Members(it->second, it->second.json());
            MergeInto(inner, from, e);
            it->second = Value::Dict(inner);
        }
    }
}
R Merge(const Args& a) {
    DICT(d, 0);
    // Earlier dicts win: merging {a: 1} with {a: 2, b: 3} gives {a: 1, b: 3}, while {a: 0} would
    // take the 2.
    auto out = Members(a[0], d);
    for (size_t i = 1; i < a.size(); ++i) {
        DICT(src, i);
        MergeInto(out, a[i], src);
    }
    return Value::Dict(out);
}

}  // namespace

void AddCollections(FunctionTable& table) {
    // The two numbers are the fewest and the most arguments, with -1 for no upper limit. The
    // functions index their arguments without checking the size, so the minimum must cover each
    // index read unconditionally. insert leaves a name already in the table unchanged.
    table.insert({{"list", {List, 0, -1}},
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
                  {"dict", {Dict, 0, -1}},
                  {"get", {Get, 2, 2}},
                  {"set", {Set, 3, 3}},
                  {"unset", {Unset, 2, 2}},
                  {"hasKey", {HasKey, 2, 2}},
                  {"keys", {Keys, 0, -1}},
                  {"values", {Values, 1, 1}},
                  {"pick", {PickOrOmit<true>, 1, -1}},
                  {"omit", {PickOrOmit<false>, 1, -1}},
                  {"merge", {Merge, 1, -1}}});
}

}  // namespace rowferry::tmpl::library
