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

R List(const Args& a) {
    Json out = Json::array();
    for (const auto& v : a) out.push_back(v.json());
    return Value(std::move(out));
}
R First(const Args& a) {
    LIST(l, 0, "find first");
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
    Json out = Json::array({a[1].json()});
    out.insert(out.end(), l.begin(), l.end());
    return Value(std::move(out));
}
// An order of values in which two are equivalent exactly when Go's
// reflect.DeepEqual holds them equal: of one kind (an int is not a float64) and
// equal in value, element by element.
int DeepCompare(const Json& x, const Json& y) {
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
            if (std::isnan(a) || std::isnan(b)) return cmp(std::isnan(a), std::isnan(b));
            return cmp(a, b);
        }
        case Json::value_t::string:
            return x.get_ref<const std::string&>().compare(y.get_ref<const std::string&>());
        case Json::value_t::array: {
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
struct DeepLess {
    bool operator()(const Json* x, const Json* y) const { return DeepCompare(*x, *y) < 0; }
};
using DeepSet = std::set<const Json*, DeepLess>;

R Uniq(const Args& a) {
    LIST(l, 0, "find uniq");
    Json out = Json::array();
    DeepSet seen;
    for (const auto& e : l) {
        if (seen.insert(&e).second) out.push_back(e);
    }
    return Value(std::move(out));
}
R Has(const Args& a) {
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
    return Range(0, count, count < 0 ? -1 : 1);
}
R UntilStep(const Args& a) {
    INT(start, 0);
    INT(stop, 1);
    INT(step, 2);
    return Range(start, stop, step);
}
R SortAlpha(const Args& a) {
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
        if (names.count(k) == (Keep ? 1u : 0u)) out[k] = e;
    }
    return Value(std::move(out));
}
// Keys of `src` missing or empty (false, 0, "", null, empty list or map) in
// `dst` are set; maps on both sides merge deeply.
void MergeInto(Json& dst, const Json& src) {
    for (const auto& [k, e] : src.items()) {
        auto it = dst.find(k);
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

}  // namespace

void AddCollections(FunctionTable& table) {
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
