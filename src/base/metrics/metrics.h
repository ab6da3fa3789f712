#pragma once
// Process-wide named counters and gauges with labels, written in the Prometheus text
// format by the diagnostics listener. A counter is made on first use and lives
// for the process, so callers may keep the reference and bump it without any
// lookup; Inc is one relaxed atomic add, Set one relaxed store.

#include <atomic>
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
// The label naming a gateway record.
inline constexpr const char* kGatewayLabel = "gateway";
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

// The counter of `name` for these label values.
Counter& GetCounter(const std::string& name, const Labels& labels = {});
// The gauge of `name` for these label values.
Gauge& GetGauge(const std::string& name, const Labels& labels = {});
// Every counter and gauge in the Prometheus text format (version 0.0.4).
std::string RenderText();

}  // namespace rowferry::base::metrics
