#pragma once
// What the functions of the library share: the table they are listed in, the
// conversions of their arguments, and the makers of their results.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "template/functions.h"

namespace rowferry::tmpl::library {

using FunctionTable = std::map<std::string_view, Function>;
using R = Result<Value>;

// Each family of functions adds itself to the table.
void AddBuiltins(FunctionTable& table);
void AddText(FunctionTable& table);
void AddNumbers(FunctionTable& table);
void AddDates(FunctionTable& table);
void AddCollections(FunctionTable& table);

// "wrong type for value; expected WANT; got TYPE".
Error WrongType(const Value& v, const char* want);

// Integer arithmetic wraps around, as Go's does.
int64_t Wrap(uint64_t x);
// A text; any other value gives none.
std::optional<std::string> AsString(const Value& v);
// A number that is whole; any other value gives none.
std::optional<int64_t> AsInt(const Value& v);
// fmt's %v of a value; text as it is.
std::string Strval(const Value& v);
// Whole-number conversion of the library: numbers truncate, text parses (0 when it
// does not), true is 1.
int64_t ToInt64(const Value& v);
double ToFloat64(const Value& v);
// The texts of a list (nulls left out), or the one text of any other value.
std::vector<std::string> Strslice(const Value& v);
// Numbers compare by value whatever their kind.
int CompareNumbers(const Json& x, const Json& y);

Value Str(std::string s);
Value Int(int64_t x);
Value Float(double x);
Value StringList(const std::vector<std::string>& s);

// The argument `i` of the arguments `a` as a text, a whole number, a list or a
// dict named `name`; any other value returns the function's error.
#define STR(name, i)                                \
    auto name##_ = AsString(a[i]);                  \
    if (!name##_) return WrongType(a[i], "string"); \
    const std::string& name = *name##_
#define INT(name, i)                             \
    auto name##_ = AsInt(a[i]);                  \
    if (!name##_) return WrongType(a[i], "int"); \
    int64_t name = *name##_
#define LIST(name, i, what)                                                      \
    if (a[i].is_time() || !a[i].json().is_array()) {                             \
        return Error{fmt::format("Cannot " what " on type {}", TypeName(a[i]))}; \
    }                                                                            \
    const Json& name = a[i].json()
#define DICT(name, i)                                      \
    if (a[i].is_time() || !a[i].json().is_object()) {      \
        return WrongType(a[i], "map[string]interface {}"); \
    }                                                      \
    const Json& name = a[i].json()

}  // namespace rowferry::tmpl::library
