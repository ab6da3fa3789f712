/*
 * Serves the process's own state over HTTP: a readable summary, metrics in the Prometheus text
 * format, and the health and readiness answers. The figures are read afresh from /proc and system
 * calls on each request, so nothing is cached or shared between requests here.
 */
#include "http/diagnostics/diagnostics.h"

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include <fmt/format.h>

#include "base/metrics/metrics.h"

namespace rowferry::http::diagnostics {
namespace {

// The value of one "Name:" line of /proc/self/status, blanks trimmed.
std::string ProcStatus(const std::string& name) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        // With position 0, rfind tests only the start of the line. The colon is part of the match,
        // so a name that is merely the beginning of a longer one does not hit.
        if (line.rfind(name + ":", 0) != 0) continue;
        auto value = line.substr(name.size() + 1);
        auto first = value.find_first_not_of(" \t");
        // A line with a blank value gives an empty string, while a missing line or an unreadable
        // file gives "unknown".
        return first == std::string::npos ? "" : value.substr(first);
    }
    return "unknown";
}

// The fields of /proc/self/stat after the command name, numbered from 3 as in
// proc(5): fields[0] is the state (3), fields[11] utime (14).
std::vector<std::string> StatFields() {
    std::ifstream in("/proc/self/stat");
    std::string line;
    std::getline(in, line);
    std::vector<std::string> fields;
    // The command name stands in parentheses and may itself contain spaces or parentheses, so the
    // split starts after the last one: "7 (a) b) S 1" leaves "S 1".
    const auto close = line.rfind(')');
    if (close == std::string::npos) return fields;
    std::istringstream rest(line.substr(close + 1));
    for (std::string f; rest >> f;) fields.push_back(f);
    return fields;
}

// Field `n` (numbered as in proc(5)) of /proc/self/stat; 0 when absent.
double StatField(const std::vector<std::string>& fields, size_t n) {
    // Numbering starts at 3, so n = 24 reads index 21. A file that could not be read gives an
    // empty list and thus 0 for each figure.
    if (n < 3 || n - 3 >= fields.size()) return 0;
    return std::strtod(fields[n - 3].c_str(), nullptr);
}

// One figure with its help and type.
std::string Figure(const char* name, const char* type, const char* help, double value) {
    return fmt::format("# HELP {0} {1}\n# TYPE {0} {2}\n{0} {3}\n", name, help, type, value);
}

}  // namespace

std::string Summary() {
    auto uptime = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::steady_clock::now() - base::metrics::Started());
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

std::string ProcessMetrics() {
    const auto fields = StatFields();
    // CPU times are counted in clock ticks: 250 user and 50 system ticks at 100 per second make 3
    // seconds.
    const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
    const double page = static_cast<double>(sysconf(_SC_PAGESIZE));
    std::error_code ec;
    double fds = 0;
    // The error_code overloads do not throw on a failed listing; the loop then ends with the count
    // so far. The descriptor the iterator itself holds open is counted too.
    for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end;
         it.increment(ec)) {
        ++fds;
    }
    // Zeroed first, so a failing getrlimit reports 0 rather than an undefined value.
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    // From the process's own clocks: the unit hides /proc/stat (ProcSubset=pid).
    const double startTime =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch() -
                                      (std::chrono::steady_clock::now() - base::metrics::Started()))
            .count();
    // Resident memory is given in pages and has to be multiplied by the page size, while virtual
    // memory is already in bytes. The start time is the wall clock minus the uptime: 1000 s less
    // 120 s gives 880 s.
    return Figure("process_cpu_seconds_total", "counter",
                  "Total user and system CPU time spent in seconds.",
                  (StatField(fields, 14) + StatField(fields, 15)) / ticks) +
           Figure("process_resident_memory_bytes", "gauge", "Resident memory size in bytes.",
                  StatField(fields, 24) * page) +
           Figure("process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.",
                  StatField(fields, 23)) +
           Figure("process_open_fds", "gauge", "Number of open file descriptors.", fds) +
           Figure("process_max_fds", "gauge", "Maximum number of open file descriptors.",
                  static_cast<double>(limit.rlim_cur)) +
           Figure("process_threads", "gauge", "Number of OS threads in the process.",
                  StatField(fields, 20)) +
           Figure("process_start_time_seconds", "gauge",
                  "Start time of the process since unix epoch in seconds.", startTime);
}

void RegisterDiagnostics(http::server::Server& server, ReadinessProbe notReady) {
    server.Add("GET", "/", [](http::server::Context& c) -> http::server::Err {
        c.String(200, Summary());
        return nullptr;
    });
    server.Add("GET", "/metrics", [](http::server::Context& c) -> http::server::Err {
        c.Blob(200, "text/plain; version=0.0.4; charset=utf-8",
               base::metrics::RenderText() + ProcessMetrics());
        return nullptr;
    });
    // Does not consult the probe, so a process that is not ready still counts as alive.
    server.Add("GET", "/healthz", [](http::server::Context& c) -> http::server::Err {
        c.String(200, "ok\n");
        return nullptr;
    });
    // The probe is captured by value because the handler outlives this call. An empty answer means
    // ready, and so does having no probe; other text is the reason sent with the 503.
    server.Add("GET", "/readyz", [notReady](http::server::Context& c) -> http::server::Err {
        const std::string why = notReady ? notReady() : std::string();
        if (why.empty()) {
            c.String(200, "ready\n");
        } else {
            c.String(503, "not ready: " + why + "\n");
        }
        return nullptr;
    });
}

}  // namespace rowferry::http::diagnostics
