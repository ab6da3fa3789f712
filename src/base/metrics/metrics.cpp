/*
 * Keeps one registry of metric families by name, each holding its series by label values, and
 * renders them as text. The Get functions go through Find, which looks a series up under a shared
 * lock and creates it under an exclusive one. Series are never removed, so a returned reference
 * stays valid and is updated without the registry's mutex. RenderText walks the families under the
 * shared lock while the relaxed atomics may still be moving, so its output is not a snapshot of
 * one instant.
 */
#include "base/metrics/metrics.h"

#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>

#include "base/metrics/report.h"
#include "base/version.h"

namespace rowferry::base::metrics {
namespace {

// One metric name with its series, in a map for each kind. The series sit behind pointers because
// their atomics can be neither copied nor moved. Labels are compared as an ordered list, so the
// same pairs in another order make a separate series.
struct Family {
    enum class Type { Counter, Gauge, Histogram };
    std::string help;
    // Of a family named in the registry; others take the type of their series.
    Type type = Type::Counter;
    std::map<Labels, std::unique_ptr<Counter>> counters;
    std::map<Labels, std::unique_ptr<Gauge>> gauges;
    std::map<Labels, std::unique_ptr<Histogram>> histograms;
};

// Taken during static initialisation, so it lies slightly after the real start of the process.
const auto kStarted = std::chrono::steady_clock::now();

struct Registry {
    std::shared_mutex mutex;  // guards families
    std::map<std::string, Family> families;

    // The help texts of the service's counters; they need no escaping.
    Registry() {
        // Naming a family here also creates it, so a counter is rendered as 0 before anything has
        // increased it.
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
        families[kRecordQueue].help =
            "Messages waiting for a gateway record's loop, parked ones included.";
        families[kOutageRows].help =
            "Rows a gateway record keeps while its database cannot be reached.";
        families[kLastWrite].help =
            "When a gateway record last wrote a row, in seconds since the epoch (0: never).";
        families[kRecords].help =
            "Gateway records of the current pass by state: forwarding, waiting (for their "
            "database) or skipped.";
        families[kPassOk].help = "1 when the last pass over the records succeeded, else 0.";
        families[kBuildInfo].help = "The version of this build; always 1.";
        families[kWriteDuration].help =
            "How long one write to a gateway record's table took (a statement or a transaction).";
        // The type matters while a family has no series: RenderText leaves such a gauge out, where
        // the default type would print it as a counter of 0.
        for (const char* gauge : {kRecordQueue, kOutageRows, kLastWrite, kRecords, kBuildInfo}) {
            families[gauge].type = Family::Type::Gauge;
        }
        families[kWriteDuration].type = Family::Type::Histogram;
        // These have no labels, so their single series can be made at once and reads 0 until the
        // first Set. Having a gauge series is enough for RenderText to print them as gauges,
        // whatever their type field says.
        for (const char* gauge : {kInstanceIndex, kInstanceCount, kOwnedRecords, kPassOk}) {
            families[gauge].gauges[{}] = std::make_unique<Gauge>();
        }
        // All three states exist from the start, so a state without records shows 0 instead of
        // being absent.
        for (const char* state : {"forwarding", "waiting", "skipped"}) {
            families[kRecords].gauges[{{kStateLabel, state}}] = std::make_unique<Gauge>();
        }
        // The information is in the version label; the value is a constant 1.
        auto build = std::make_unique<Gauge>();
        build->Set(1);
        families[kBuildInfo].gauges[{{"version", VERSION}}] = std::move(build);
    }
};

// Built on first use, so metrics can be requested from static initialisers in other source files.
Registry& Global() {
    static Registry registry;
    return registry;
}

// Escapes the three characters that would otherwise end the quoted value or the line, or be read
// as the start of an escape.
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
    // Labels a=x and b=y give name{a="x",b="y"}; with no labels the braces are left out as well.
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
        // The usual path: a series that exists is found without blocking other readers. The lock
        // must be released before the exclusive one is requested, since a shared_mutex cannot be
        // upgraded and the thread would wait for itself.
        std::shared_lock lock(r.mutex);
        auto family = r.families.find(name);
        if (family != r.families.end()) {
            auto it = (family->second.*kind).find(labels);
            if (it != (family->second.*kind).end()) return *it->second;
        }
    }
    std::unique_lock lock(r.mutex);
    // Looked up again, because another thread may have made the series between the two locks;
    // replacing it would leave that thread with a dangling reference. A name not in the registry
    // gets a new family without help text.
    auto& slot = (r.families[name].*kind)[labels];
    if (!slot) slot = std::make_unique<T>();
    return *slot;
}

}  // namespace

void Histogram::Observe(std::chrono::nanoseconds took) noexcept {
    const double seconds = std::chrono::duration<double>(took).count();
    // Finds the first bound not below the value, so bounds are inclusive. 3 ms passes 0.001 and
    // 0.0025 and stops at index 2 (0.005); 20 s passes all 13 bounds and lands in the last bucket,
    // +Inf.
    size_t i = 0;
    while (i < kBounds.size() && seconds > kBounds[i]) ++i;
    buckets_[i].fetch_add(1, std::memory_order_relaxed);
    // A negative duration adds 0, since the cast to unsigned would turn it into a huge sum. It is
    // still counted, in the first bucket.
    sumNanos_.fetch_add(static_cast<std::uint64_t>(std::max<std::int64_t>(took.count(), 0)),
                        std::memory_order_relaxed);
}

// Each stored bucket holds only its own observations, and the running count makes them cumulative:
// 2, 1, 0 is written as 2, 3, 3. The _count line reuses that total, so it equals the +Inf bucket
// even while Observe runs. The sum is loaded separately and may differ by observations in
// progress.
std::string Histogram::Render(const std::string& name, const Labels& labels) const {
    std::string out;
    std::uint64_t count = 0;
    for (size_t i = 0; i <= kBounds.size(); ++i) {
        count += buckets_[i].load(std::memory_order_relaxed);
        Labels withBound = labels;
        withBound.emplace_back("le", i < kBounds.size() ? fmt::format("{}", kBounds[i]) : "+Inf");
        out += Series(name + "_bucket", withBound) + ' ' + std::to_string(count) + '\n';
    }
    const double sum = static_cast<double>(sumNanos_.load(std::memory_order_relaxed)) / 1e9;
    out += Series(name + "_sum", labels) + ' ' + fmt::format("{}", sum) + '\n';
    out += Series(name + "_count", labels) + ' ' + std::to_string(count) + '\n';
    return out;
}

std::chrono::steady_clock::time_point Started() {
    return kStarted;
}

Histogram& GetHistogram(const std::string& name, const Labels& labels) {
    return Find(name, labels, &Family::histograms);
}

Counter& GetCounter(const std::string& name, const Labels& labels) {
    return Find(name, labels, &Family::counters);
}

Gauge& GetGauge(const std::string& name, const Labels& labels) {
    return Find(name, labels, &Family::gauges);
}

std::string RenderText() {
    Registry& r = Global();
    // Held to the end, so no series can be added during the walk; a thread that needs a new one
    // waits, while updates through existing references go on.
    std::shared_lock lock(r.mutex);
    std::string out;
    for (const auto& [name, family] : r.families) {
        // A gauge or histogram without series yet is left out.
        if (family.type != Family::Type::Counter && family.gauges.empty() &&
            family.histograms.empty()) {
            continue;
        }
        if (!family.help.empty()) out += "# HELP " + name + " " + family.help + "\n";
        if (!family.histograms.empty()) {
            out += "# TYPE " + name + " histogram\n";
            for (const auto& [labels, histogram] : family.histograms) {
                out += histogram->Render(name, labels);
            }
            // A name is rendered as one kind only: histograms hide gauges, and gauges hide
            // counters. Use each name with a single Get function.
            continue;
        }
        if (!family.gauges.empty()) {
            out += "# TYPE " + name + " gauge\n";
            for (const auto& [labels, gauge] : family.gauges) {
                out += Series(name, labels) + ' ' + std::to_string(gauge->Value()) + '\n';
            }
            continue;
        }
        out += "# TYPE " + name + " counter\n";
        // The 0 carries no labels and disappears once the family has its first series, labelled or
        // not.
        if (family.counters.empty()) out += name + " 0\n";
        for (const auto& [labels, counter] : family.counters) {
            out += Series(name, labels) + ' ' + std::to_string(counter->Value()) + '\n';
        }
    }
    return out;
}

}  // namespace rowferry::base::metrics
