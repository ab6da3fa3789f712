#pragma once
// Values printed as Go's fmt prints them: the %v text of every value, and
// Sprint, Sprintln and Sprintf with fmt's verbs, flags, widths and precisions.

#include <string>
#include <string_view>
#include <vector>

#include "template/value.h"

namespace rowferry::tmpl {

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

}  // namespace rowferry::tmpl
