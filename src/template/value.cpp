/*
 * Builds the values templates work on, and keeps track of which whole numbers came from JSON and
 * which the template made. Data wraps the caller's tree without copying it, and Child steps into a
 * tree while handing down its origin. List and Dict copy their parts into a new tree, where the
 * origin would be lost, so AddCopied notes the addresses of the copied JSON numbers. is_json_whole
 * reads both records, and TypeName builds on it.
 */
#include "template/value.h"

#include <algorithm>

namespace rowferry::tmpl {

Value Value::Data(const Json& data) {
    Value v;
    // An alias of an empty pointer owns nothing, so no reference count keeps `data` alive.
    v.j_ = std::shared_ptr<const Json>(std::shared_ptr<const Json>(), &data);
    v.origin_ = data.is_array() ? Origin::Records : Origin::Record;
    return v;
}

Value Value::List(const std::vector<Value>& elements) {
    Json out = Json::array();
    out.get_ref<Json::array_t&>().reserve(elements.size());
    for (const auto& e : elements) out.push_back(e.json());
    Value v(std::move(out));
    Copied copied;
    // Addresses are taken from the finished tree inside v, in a second pass, because elements of a
    // growing array may still move.
    for (size_t i = 0; i < elements.size(); ++i) AddCopied(elements[i], (*v.j_)[i], copied);
    v.Keep(std::move(copied));
    return v;
}

Value Value::Dict(const std::map<std::string, Value>& members) {
    Json out = Json::object();
    for (const auto& [k, m] : members) out.emplace(k, m.json());
    Value v(std::move(out));
    Copied copied;
    auto copy = v.j_->begin();  // in the same order of keys
    for (const auto& [k, m] : members) AddCopied(m, *copy++, copied);
    v.Keep(std::move(copied));
    return v;
}

void Value::AddCopied(const Value& from, const Json& copy, Copied& copied) {
    // A time is copied as text, and a made value without copied_ holds no JSON numbers, so neither
    // needs a walk.
    if (from.is_time() || (from.origin_ == Origin::Made && !from.copied_)) return;
    if (copy.is_number_integer()) {
        if (from.is_json_whole()) copied.insert(&copy);
    } else if (copy.is_array()) {
        for (size_t i = 0; i < copy.size(); ++i) {
            // Going through Child works out the origin again at each step. Copying the record
            // {"Time": 5, "n": 3} therefore notes n but not Time.
            AddCopied(from.Child(from.json()[i]), copy[i], copied);
        }
    } else if (copy.is_object()) {
        auto member = from.json().begin();
        for (const auto& c : copy) AddCopied(from.Child(*member++), c, copied);
    }
}

void Value::Keep(Copied copied) {
    if (!copied.empty()) copied_ = std::make_shared<const Copied>(std::move(copied));
}

bool Value::is_json_whole() const {
    if (t_ || !j_ || !j_->is_number_integer()) return false;
    // Looks up the address, not the number: in one made list a 3 copied from JSON and a constant 3
    // stay different.
    return origin_ != Origin::Made || (copied_ && copied_->count(j_.get()));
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
    // The alias shares the ownership of j_, so a child keeps the whole tree alive, unless the tree
    // came from Data.
    v.j_ = std::shared_ptr<const Json>(j_, &j);
    v.copied_ = copied_;
    v.origin_ = origin_;
    if (origin_ == Origin::Records) {
        v.origin_ = Origin::Record;
    } else if (origin_ == Origin::Record) {
        auto time = j_->find("Time");
        // Compares addresses, so another member with an equal number does not pass for Time. A
        // Time nested deeper stays Sent.
        v.origin_ = time != j_->end() && &*time == &j ? Origin::Made : Origin::Sent;
    }
    return v;
}

Extent Measure(const Json& j, size_t maxBytes, int maxDepth) {
    constexpr size_t kValueBytes = 16;
    Extent e;
    std::vector<std::pair<const Json*, int>> todo = {{&j, 1}};
    // An explicit stack keeps deep nesting off the call stack. {"a": "xyz"} counts 16 + 1 + 16 + 3
    // = 36 bytes at depth 2. The result may pass a bound, which is how the caller sees that it was
    // exceeded.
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
            return v.is_json_whole() ? "float64" : "int";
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
