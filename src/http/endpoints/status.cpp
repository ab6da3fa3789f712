/*
 * Turns a supervisor status and an uptime into the JSON document of the status endpoint, with one
 * object per record in the order given. Write times arrive as epoch seconds and become UTC text
 * through TimeText.
 */
#include <fmt/chrono.h>
#include <fmt/format.h>

#include "base/version.h"
#include "http/endpoints/endpoints.h"

namespace rowferry::http::endpoints {
namespace {

// A time in seconds since the epoch as RFC 3339 text in UTC; null for 0 (never).
nlohmann::json TimeText(int64_t seconds) {
    // The nullptr becomes a JSON null, so the member is present even without a write. For
    // comparison, 86400 gives 1970-01-02T00:00:00Z.
    if (seconds <= 0) return nullptr;
    return fmt::format("{:%Y-%m-%dT%H:%M:%SZ}", fmt::gmtime(static_cast<std::time_t>(seconds)));
}

}  // namespace

nlohmann::json StatusBody(const forward::SupervisorStatus& status, std::chrono::seconds uptime) {
    // Created as an array explicitly, so that without records the member is [] and not null.
    auto records = nlohmann::json::array();
    for (const auto& r : status.records) {
        records.push_back({{"id", r.id},
                           {"name", r.name},
                           {"driver", r.driver},
                           {"table", r.table},
                           {"mode", r.mode},
                           {"state", r.state},
                           {"reason", r.reason},
                           {"lastWrite", TimeText(r.lastWrite)},
                           {"lastError", r.lastError},
                           {"keptRows", r.keptRows},
                           {"drops", r.drops}});
    }
    return {{"version", base::VERSION},
            {"uptimeSeconds", uptime.count()},
            {"broker", status.broker},
            {"pass", {{"state", status.pass}, {"lastError", status.lastError}}},
            {"records", std::move(records)}};
}

}  // namespace rowferry::http::endpoints
