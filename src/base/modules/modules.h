#pragma once
// Optional parts of the program are shared modules (rowferry-<name>.so) loaded
// only when their settings enable them, so that a process which does not use
// them holds none of their libraries. A module is looked for next to the
// executable (the build tree), then in the module folder of an installation
// (lib/rowferry beside the bin folder). A loaded module stays loaded.

#include <string>

#include "base/result.h"

namespace rowferry::base::modules {

// The address of `symbol` in the module `name` ("rpc" for rowferry-rpc.so).
// The error names the module, each place tried and the loader's reason.
Result<void*> Symbol(const std::string& name, const char* symbol);

}  // namespace rowferry::base::modules
