#pragma once
// Values as templates see them.
//
// A value is a JSON value (strings, integers, floats, booleans, null, lists and
// maps with text keys), a point in time (made by the date functions), or no
// value at all (a missing map key). JSON values are shared, never changed:
// taking a member or an element keeps a pointer into the same tree.

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "template/datetime.h"

namespace rowferry::tmpl {

using Json = nlohmann::json;

class Value {
  public:
    Value() = default;  // no value
    Value(Json j) : j_(std::make_shared<const Json>(std::move(j))) {}
    Value(Time t);
    // A value that borrows `j`, which must outlive it.
    static Value Borrow(const Json& j);

    bool is_time() const { return t_.has_value(); }
    // Null, or no value.
    bool is_nil() const { return !t_ && (!j_ || j_->is_null()); }
    // The JSON value; a time gives its RFC 3339 text, no value gives null.
    const Json& json() const;
    const Time& time() const { return *t_; }
    // The member or element `j` of this value's JSON tree, sharing the tree.
    Value Child(const Json& j) const;
    // Whether both values are parts of one JSON tree.
    bool SharesTree(const Value& o) const {
        return !j_.owner_before(o.j_) && !o.j_.owner_before(j_);
    }

  private:
    std::shared_ptr<const Json> j_;
    std::optional<Time> t_;
};

// How much memory a JSON value takes, about (16 bytes a value and the bytes of
// its texts and keys), and how deeply it nests. Counting stops as soon as either
// goes past its bound, so the cost is bounded whatever the value.
struct Extent {
    size_t bytes = 0;
    int depth = 0;
};
Extent Measure(const Json& j, size_t maxBytes, int maxDepth);

// Go's type name of a value ("string", "float64", "map[string]interface {}").
std::string TypeName(const Value& v);
// Every number as a float, the way a JSON document decoded into Go's `any` holds it.
Json FloatNumbers(const Json& j);

}  // namespace rowferry::tmpl
