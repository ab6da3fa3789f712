#pragma once
// The run-time diagnostics served on the profiling listener: a summary page of
// the process (threads, memory, uptime) on "/" and the counters on "/metrics".

#include <string>

#include "http/server/server.h"

namespace rowferry::http::diagnostics {

// The summary page's text.
std::string Summary();
void RegisterDiagnostics(http::server::Server& server);

}  // namespace rowferry::http::diagnostics
