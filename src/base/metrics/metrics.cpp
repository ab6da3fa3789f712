#include "base/metrics/metrics.h"

#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "base/metrics/report.h"

namespace rowferry::base::metrics {
namespace {

struct Family {
    std::string help;
    std::map<Labels, std::unique_ptr<Counter>> counters;
};

struct Registry {
    std::shared_mutex mutex;  // guards families
    std::map<std::string, Family> families;

    // The help texts of the service's counters; they need no escaping.
    Registry() {
        families[kMessagesReceived].help = "Realtime data messages received.";
        families[kRowsWritten].help = "Rows written to target databases.";
        families[kWriteErrors].help = "Rows that could not be written.";
        families[kLatestRequests].help = "Latest-value requests to the platform.";
        families[kLatestErrors].help = "Latest-value requests that failed.";
        families[kHubDrops].help = "Messages the in-process hub dropped.";
        families[kRecordDrops].help = "Messages a gateway record could not take in time.";
        families[kBrokerDrops].help = "Broker messages dropped because a delivery buffer was full.";
        families[kWritesUnreachable].help =
            "Writes that found the database unreachable; their rows were kept for later.";
        families[kOutageDrops].help =
            "Kept rows dropped before the database answered again (oldest first, or at stop).";
        families[kUndecodableMessages].help =
            "Messages a gateway record skipped because they could not be decoded.";
        families[kTemplateFailures].help =
            "Messages or batches a gateway record skipped because its template failed.";
        families[kThreadFailures].help = "Exceptions that escaped the work of a thread.";
    }
};

Registry& Global() {
    static Registry registry;
    return registry;
}

std::string EscapeLabel(const std::string& value) {
    std::string out;
    for (char c : value) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '"') {
            out += "\\\"";
        } else if (c == '\n') {
            out += "\\n";
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace

Counter& GetCounter(const std::string& name, const Labels& labels) {
    Registry& r = Global();
    {
        std::shared_lock lock(r.mutex);
        auto family = r.families.find(name);
        if (family != r.families.end()) {
            auto it = family->second.counters.find(labels);
            if (it != family->second.counters.end()) return *it->second;
        }
    }
    std::unique_lock lock(r.mutex);
    auto& slot = r.families[name].counters[labels];
    if (!slot) slot = std::make_unique<Counter>();
    return *slot;
}

std::string RenderText() {
    Registry& r = Global();
    std::shared_lock lock(r.mutex);
    std::string out;
    for (const auto& [name, family] : r.families) {
        if (!family.help.empty()) out += "# HELP " + name + " " + family.help + "\n";
        out += "# TYPE " + name + " counter\n";
        if (family.counters.empty()) out += name + " 0\n";
        for (const auto& [labels, counter] : family.counters) {
            out += name;
            if (!labels.empty()) {
                out += '{';
                for (size_t i = 0; i < labels.size(); ++i) {
                    if (i) out += ',';
                    out += labels[i].first + "=\"" + EscapeLabel(labels[i].second) + '"';
                }
                out += '}';
            }
            out += ' ' + std::to_string(counter->Value()) + '\n';
        }
    }
    return out;
}

}  // namespace rowferry::base::metrics
