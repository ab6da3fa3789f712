#pragma once
// Process-wide named counters and gauges with labels, written in the Prometheus text
// format by the diagnostics listener. A counter is made on first use and lives
// for the process, so callers may keep the reference and bump it without any
// lookup; Inc is one relaxed atomic add, Set one relaxed store.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace rowferry::base::metrics {

// Names of the counters the forwarding service keeps.
inline constexpr const char* kMessagesReceived = "rowferry_messages_received_total";
inline constexpr const char* kRowsWritten = "rowferry_rows_written_total";
inline constexpr const char* kWriteErrors = "rowferry_write_errors_total";
inline constexpr const char* kLatestRequests = "rowferry_latest_requests_total";
inline constexpr const char* kLatestErrors = "rowferry_latest_errors_total";
inline constexpr const char* kHubDrops = "rowferry_hub_drops_total";
inline constexpr const char* kRecordDrops = "rowferry_record_drops_total";
inline constexpr const char* kBrokerDrops = "rowferry_broker_drops_total";
inline constexpr const char* kWritesUnreachable = "rowferry_writes_unreachable_total";
inline constexpr const char* kOutageDrops = "rowferry_outage_drops_total";
inline constexpr const char* kUndecodableMessages = "rowferry_undecodable_messages_total";
inline constexpr const char* kTemplateFailures = "rowferry_template_failures_total";
inline constexpr const char* kBatchDrops = "rowferry_batch_drops_total";
inline constexpr const char* kOversizedMessages = "rowferry_oversized_messages_total";
// Names of the gauges of an instance's share of the records.
inline constexpr const char* kInstanceIndex = "rowferry_instance_index";
inline constexpr const char* kInstanceCount = "rowferry_instance_count";
inline constexpr const char* kOwnedRecords = "rowferry_owned_records";
// Names of the gauges an operator alerts on.
inline constexpr const char* kRecordQueue = "rowferry_record_queue_messages";
inline constexpr const char* kOutageRows = "rowferry_outage_rows";
inline constexpr const char* kLastWrite = "rowferry_last_write_timestamp_seconds";
inline constexpr const char* kRecords = "rowferry_records";
inline constexpr const char* kPassOk = "rowferry_pass_ok";
inline constexpr const char* kBuildInfo = "rowferry_build_info";
// The histogram of the time one write (a statement, or one transaction of a
// group) takes, per gateway record.
inline constexpr const char* kWriteDuration = "rowferry_write_duration_seconds";
// The label naming a gateway record.
inline constexpr const char* kGatewayLabel = "gateway";
// The label naming a record's state in rowferry_records.
inline constexpr const char* kStateLabel = "state";
// The label naming a broker consumer: "mqtt", or a RabbitMQ consumer tag.
inline constexpr const char* kConsumerLabel = "consumer";

// Label names and values, in the order given.
using Labels = std::vector<std::pair<std::string, std::string>>;

class Counter {
  public:
    void Inc(std::uint64_t n = 1) noexcept { value_.fetch_add(n, std::memory_order_relaxed); }
    std::uint64_t Value() const noexcept { return value_.load(std::memory_order_relaxed); }

  private:
    std::atomic<std::uint64_t> value_{0};
};

// A value that goes up and down, set as a whole.
class Gauge {
  public:
    void Set(std::int64_t v) noexcept { value_.store(v, std::memory_order_relaxed); }
    std::int64_t Value() const noexcept { return value_.load(std::memory_order_relaxed); }

  private:
    std::atomic<std::int64_t> value_{0};
};

// Observations counted in fixed buckets (seconds, from 1 ms to 10 s), with
// their sum and count; Observe is a few relaxed atomic adds.
class Histogram {
  public:
    static constexpr std::array<double, 13> kBounds{0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1,
                                                    0.25,  0.5,    1,     2.5,  5,     10};
    void Observe(std::chrono::nanoseconds took) noexcept;
    // The text format's lines of this histogram, cumulative per bucket.
    std::string Render(const std::string& name, const Labels& labels) const;

  private:
    std::array<std::atomic<std::uint64_t>, kBounds.size() + 1> buckets_{};  // the last: +Inf
    std::atomic<std::uint64_t> sumNanos_{0};
};

// When the process started, on the steady clock.
std::chrono::steady_clock::time_point Started();

// The counter of `name` for these label values.
Counter& GetCounter(const std::string& name, const Labels& labels = {});
// The gauge of `name` for these label values.
Gauge& GetGauge(const std::string& name, const Labels& labels = {});
// The histogram of `name` for these label values.
Histogram& GetHistogram(const std::string& name, const Labels& labels = {});
// Every counter, gauge and histogram in the Prometheus text format (version 0.0.4).
std::string RenderText();

}  // namespace rowferry::base::metrics
