#pragma once
// The run-time diagnostics served on the profiling listener: a summary page of
// the process (threads, memory, uptime) on "/", the counters and the process's
// figures on "/metrics", liveness on "/healthz" and readiness on "/readyz".

#include <functional>
#include <string>

#include "http/server/server.h"

namespace rowferry::http::diagnostics {

// Empty when the service is ready to forward, else why it is not.
using ReadinessProbe = std::function<std::string()>;

// The summary page's text.
std::string Summary();
// The standard process_* figures in the Prometheus text format.
std::string ProcessMetrics();
// "/healthz" answers 200 while the process serves; "/readyz" 200 when `notReady`
// gives nothing, else 503 with its reason (without a probe, always ready).
void RegisterDiagnostics(http::server::Server& server, ReadinessProbe notReady = nullptr);

}  // namespace rowferry::http::diagnostics
