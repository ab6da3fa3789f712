#pragma once
// Values as templates see them.
//
// A value is a JSON value (strings, integers, floats, booleans, null, lists and
// maps with text keys), a point in time (made by the date functions), or no
// value at all (a missing map key). JSON values are shared, never changed:
// taking a member or an element keeps a pointer into the same tree.
//
// A whole number is held exactly to 64 bits, and acts by where it came from. One
// that came from JSON (the data, or a copy of the data in a list or dict the
// template made) is the float64 that Go's engine would hold, but prints all its
// digits. One the template made (a constant, the result of int, add or len) is
// Go's int, and so is the Time of a record. fromJson gives floats, as Go does.

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "template/datetime.h"

namespace rowferry::tmpl {

using Json = nlohmann::json;

class Value {
  public:
    Value() = default;  // no value
    // A value the template made: its whole numbers are ints.
    Value(Json j) : j_(std::make_shared<const Json>(std::move(j))) {}
    Value(Time t);
    // The data of an execution, which must outlive the value. Its whole numbers
    // came from JSON, but for the Time of a record (the data, or an element of
    // data that are a list), which is an int.
    static Value Data(const Json& data);
    // A list of copies of `elements`, a dict of copies of `members`; each whole
    // number in them keeps where it came from.
    static Value List(const std::vector<Value>& elements);
    static Value Dict(const std::map<std::string, Value>& members);

    bool is_time() const { return t_.has_value(); }
    // Null, or no value.
    bool is_nil() const { return !t_ && (!j_ || j_->is_null()); }
    // A whole number that came from JSON.
    bool is_json_whole() const;
    // The JSON value; a time gives its RFC 3339 text, no value gives null.
    const Json& json() const;
    const Time& time() const { return *t_; }
    // The member or element `j` of this value's JSON value, sharing the tree.
    Value Child(const Json& j) const;
    // Whether both values are parts of one JSON tree.
    bool SharesTree(const Value& o) const {
        return !j_.owner_before(o.j_) && !o.j_.owner_before(j_);
    }

  private:
    // Where the whole numbers of the tree came from.
    enum class Origin : uint8_t {
        Made,     // made by the template, but for those in copied_
        Sent,     // sent as JSON
        Record,   // sent as JSON, but for the member Time, an int
        Records,  // a list of records
    };
    using Copied = std::unordered_set<const Json*>;
    // Adds to `copied` the whole numbers of `copy` that came from JSON in
    // `from`, of which `copy` is a copy.
    static void AddCopied(const Value& from, const Json& copy, Copied& copied);
    // Keeps `copied`, unless it is empty.
    void Keep(Copied copied);

    std::shared_ptr<const Json> j_;
    std::optional<Time> t_;
    Origin origin_ = Origin::Made;
    // The whole numbers that a made list or dict copied from JSON.
    std::shared_ptr<const Copied> copied_;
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
