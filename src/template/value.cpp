#include "template/value.h"

#include <algorithm>

namespace rowferry::tmpl {

Value Value::Borrow(const Json& j) {
    Value v;
    v.j_ = std::shared_ptr<const Json>(std::shared_ptr<const Json>(), &j);
    return v;
}

Value::Value(Time t)
    : j_(std::make_shared<const Json>(FormatTime(t, "2006-01-02T15:04:05.999999999Z07:00"))),
      t_(std::move(t)) {}

const Json& Value::json() const {
    static const Json kNull;
    return j_ ? *j_ : kNull;
}

Value Value::Child(const Json& j) const {
    Value v;
    v.j_ = std::shared_ptr<const Json>(j_, &j);
    return v;
}

Extent Measure(const Json& j, size_t maxBytes, int maxDepth) {
    constexpr size_t kValueBytes = 16;
    Extent e;
    std::vector<std::pair<const Json*, int>> todo = {{&j, 1}};
    while (!todo.empty() && e.bytes <= maxBytes && e.depth <= maxDepth) {
        auto [v, depth] = todo.back();
        todo.pop_back();
        e.bytes += kValueBytes;
        e.depth = std::max(e.depth, depth);
        if (v->is_string()) {
            e.bytes += v->get_ref<const std::string&>().size();
        } else if (v->is_object()) {
            for (const auto& [k, m] : v->items()) {
                e.bytes += k.size();
                todo.emplace_back(&m, depth + 1);
            }
        } else if (v->is_array()) {
            for (const auto& m : *v) todo.emplace_back(&m, depth + 1);
        }
    }
    return e;
}

std::string TypeName(const Value& v) {
    if (v.is_time()) return "time.Time";
    switch (v.json().type()) {
        case Json::value_t::null:
            return "<nil>";
        case Json::value_t::boolean:
            return "bool";
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
            return "int";
        case Json::value_t::number_float:
            return "float64";
        case Json::value_t::string:
            return "string";
        case Json::value_t::array:
            return "[]interface {}";
        case Json::value_t::object:
            return "map[string]interface {}";
        default:
            return "<nil>";
    }
}

Json FloatNumbers(const Json& j) {
    if (j.is_number()) return Json(j.get<double>());
    if (j.is_array()) {
        Json out = Json::array();
        for (const auto& e : j) out.push_back(FloatNumbers(e));
        return out;
    }
    if (j.is_object()) {
        Json out = Json::object();
        for (const auto& [k, e] : j.items()) out[k] = FloatNumbers(e);
        return out;
    }
    return j;
}

}  // namespace rowferry::tmpl
