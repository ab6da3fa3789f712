#pragma once
// The functions a template may call: Go's built-ins and the general-purpose
// library. Each takes its evaluated arguments and gives a value or an error text.

#include <string_view>
#include <vector>

#include "base/result.h"
#include "template/value.h"

namespace rowferry::tmpl {

using Args = std::vector<Value>;

struct Function {
    Result<Value> (*call)(const Args& args);  // null for and/or, which the executor runs
    int minArgs;
    int maxArgs;  // -1: any number
};

const Function* FindFunction(std::string_view name);
bool IsFunction(std::string_view name);
// Go's truth of a value: false, 0, "", nil, an empty list or map are false.
bool Truth(const Value& v);

}  // namespace rowferry::tmpl
