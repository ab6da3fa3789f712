#pragma once
// The run-time diagnostics served on the profiling listener: a summary page of
// the process (threads, memory, uptime) on "/" and the counters on "/metrics".

#include <string>

#include "service/web/web.h"

namespace rowferry::service::metrics {

// The summary page's text.
std::string Summary();
void RegisterDiagnostics(web::Server& server);

}  // namespace rowferry::service::metrics
