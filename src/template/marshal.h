#pragma once
// JSON output as Go's encoding/json writes it: its number forms, and strings
// with <, > and & escaped.

#include <string>

#include "base/result.h"
#include "template/value.h"

namespace rowferry::tmpl {

// encoding/json's Marshal and MarshalIndent(v, "", "  ").
Result<std::string> MarshalJson(const Json& j, bool pretty);

}  // namespace rowferry::tmpl
