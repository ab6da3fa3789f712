#include "http/diagnostics/diagnostics.h"

#include <unistd.h>

#include <chrono>
#include <fstream>

#include <fmt/format.h>

#include "base/metrics/metrics.h"

namespace rowferry::http::diagnostics {
namespace {

const auto kStarted = std::chrono::steady_clock::now();

// The value of one "Name:" line of /proc/self/status, blanks trimmed.
std::string ProcStatus(const std::string& name) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(name + ":", 0) != 0) continue;
        auto value = line.substr(name.size() + 1);
        auto first = value.find_first_not_of(" \t");
        return first == std::string::npos ? "" : value.substr(first);
    }
    return "unknown";
}

}  // namespace

std::string Summary() {
    auto uptime = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::steady_clock::now() - kStarted);
    return fmt::format(
        "rowferry diagnostics\n"
        "pid: {}\n"
        "uptime: {}s\n"
        "threads: {}\n"
        "memory resident: {}\n"
        "memory peak resident: {}\n"
        "memory virtual: {}\n"
        "counters: /metrics\n",
        getpid(), uptime.count(), ProcStatus("Threads"), ProcStatus("VmRSS"), ProcStatus("VmHWM"),
        ProcStatus("VmSize"));
}

void RegisterDiagnostics(http::server::Server& server) {
    server.Add("GET", "/", [](http::server::Context& c) -> http::server::Err {
        c.String(200, Summary());
        return nullptr;
    });
    server.Add("GET", "/metrics", [](http::server::Context& c) -> http::server::Err {
        c.Blob(200, "text/plain; version=0.0.4; charset=utf-8", base::metrics::RenderText());
        return nullptr;
    });
}

}  // namespace rowferry::http::diagnostics
