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
    std::map<Labels, std::unique_ptr<Gauge>> gauges;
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
        families[kBatchDrops].help =
            "Latest values a batch record could not keep until its tick: its cache was full.";
        families[kOversizedMessages].help =
            "Broker messages dropped before they were queued: longer than the JSON limit.";
        families[kThreadFailures].help = "Exceptions that escaped the work of a thread.";
        families[kInstanceIndex].help =
            "This instance's index among the instances sharing the records.";
        families[kInstanceCount].help = "How many instances share the platform's records.";
        families[kOwnedRecords].help = "Records this instance owns in the current pass.";
        for (const char* gauge : {kInstanceIndex, kInstanceCount, kOwnedRecords}) {
            families[gauge].gauges[{}] = std::make_unique<Gauge>();
        }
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

// `name` and its labels as a series of the text format.
std::string Series(const std::string& name, const Labels& labels) {
    std::string out = name;
    if (labels.empty()) return out;
    out += '{';
    for (size_t i = 0; i < labels.size(); ++i) {
        if (i) out += ',';
        out += labels[i].first + "=\"" + EscapeLabel(labels[i].second) + '"';
    }
    return out + '}';
}

// The value of `name` and `labels` in the map `Family::*kind`, made on first use.
template <typename T>
T& Find(const std::string& name, const Labels& labels,
        std::map<Labels, std::unique_ptr<T>> Family::*kind) {
    Registry& r = Global();
    {
        std::shared_lock lock(r.mutex);
        auto family = r.families.find(name);
        if (family != r.families.end()) {
            auto it = (family->second.*kind).find(labels);
            if (it != (family->second.*kind).end()) return *it->second;
        }
    }
    std::unique_lock lock(r.mutex);
    auto& slot = (r.families[name].*kind)[labels];
    if (!slot) slot = std::make_unique<T>();
    return *slot;
}

}  // namespace

Counter& GetCounter(const std::string& name, const Labels& labels) {
    return Find(name, labels, &Family::counters);
}

Gauge& GetGauge(const std::string& name, const Labels& labels) {
    return Find(name, labels, &Family::gauges);
}

std::string RenderText() {
    Registry& r = Global();
    std::shared_lock lock(r.mutex);
    std::string out;
    for (const auto& [name, family] : r.families) {
        if (!family.help.empty()) out += "# HELP " + name + " " + family.help + "\n";
        if (!family.gauges.empty()) {
            out += "# TYPE " + name + " gauge\n";
            for (const auto& [labels, gauge] : family.gauges) {
                out += Series(name, labels) + ' ' + std::to_string(gauge->Value()) + '\n';
            }
            continue;
        }
        out += "# TYPE " + name + " counter\n";
        if (family.counters.empty()) out += name + " 0\n";
        for (const auto& [labels, counter] : family.counters) {
            out += Series(name, labels) + ' ' + std::to_string(counter->Value()) + '\n';
        }
    }
    return out;
}

}  // namespace rowferry::base::metrics
