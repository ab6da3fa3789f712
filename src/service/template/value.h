#pragma once
// Values as templates see them, and the text forms Go's fmt gives them.
//
// A value is a JSON value (strings, integers, floats, booleans, null, lists and
// maps with text keys), a point in time (made by the date functions), or no
// value at all (a missing map key). JSON values are shared, never changed:
// taking a member or an element keeps a pointer into the same tree.

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service/result.h"

namespace rowferry::service::tmpl {

using Json = nlohmann::json;

// An instant and the zone it is shown in.
struct Time {
    int64_t sec = 0;     // seconds since 1970-01-01 UTC
    int32_t nsec = 0;    // 0..999999999
    int32_t offset = 0;  // seconds east of UTC
    std::string zone = "UTC";
};

// Go's zero time, 0001-01-01 00:00:00 UTC.
Time ZeroTime();
// The present time in the local zone.
Time Now();
// `t` shown in the local zone, in UTC, or in the zone named as in the tz database
// ("Asia/Shanghai"); an unknown name gives UTC.
Time InZone(const Time& t, std::string_view zone);
std::string FormatTime(const Time& t, std::string_view layout);
// Parses `text` by a Go reference layout; values without a zone are in `zone`.
std::optional<Time> ParseTime(std::string_view layout, std::string_view text,
                              std::string_view zone);
// Go duration text ("1h30m", "-1.5h", "300ms") in nanoseconds.
std::optional<int64_t> ParseDuration(std::string_view text);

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
// The text fmt's %v gives.
std::string FormatValue(const Value& v);
// The text %v gives a decoded JSON value, whose numbers are float64 in Go.
std::string FormatJson(const Json& j);
// The text %v gives a float64.
std::string FormatFloat(double d);
// fmt.Sprint, fmt.Sprintln, fmt.Sprintf.
std::string Sprint(const std::vector<Value>& args);
std::string Sprintln(const std::vector<Value>& args);
std::string Sprintf(std::string_view format, const std::vector<Value>& args);
// strconv.Quote.
std::string Quote(std::string_view s);
// encoding/json's Marshal and MarshalIndent(v, "", "  ").
Result<std::string> MarshalJson(const Json& j, bool pretty);
// Every number as a float, the way a JSON document decoded into Go's `any` holds it.
Json FloatNumbers(const Json& j);

// One code point of UTF-8 text at byte `i`: the code point (U+FFFD for bytes
// that are not valid UTF-8) and the count of bytes it takes.
std::pair<char32_t, size_t> DecodeRune(std::string_view s, size_t i);
void AppendUtf8(std::string& out, char32_t r);
// Go's unicode.IsSpace.
bool IsSpaceRune(char32_t r);

std::string HtmlEscape(std::string_view s);
std::string JsEscape(std::string_view s);
std::string QueryEscape(std::string_view s);

}  // namespace rowferry::service::tmpl
