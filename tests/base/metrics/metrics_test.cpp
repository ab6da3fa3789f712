// The counter registry and its Prometheus text, and the process figures.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "base/metrics/metrics.h"
#include "base/metrics/report.h"
#include "http/diagnostics/diagnostics.h"

using namespace rowferry;

namespace {

// The registry is shared by the whole process: the same name and labels give the same counter
// object, other labels a separate one. References are kept and used later, so a counter must stay
// at its address while others are added.
TEST(Metrics, CountersByNameAndLabels) {
    auto& a = base::metrics::GetCounter(base::metrics::kRowsWritten,
                                        {{base::metrics::kGatewayLabel, "gw-a"}});
    auto& again = base::metrics::GetCounter(base::metrics::kRowsWritten,
                                            {{base::metrics::kGatewayLabel, "gw-a"}});
    auto& b = base::metrics::GetCounter(base::metrics::kRowsWritten,
                                        {{base::metrics::kGatewayLabel, "gw\"b\\"}});
    EXPECT_EQ(&a, &again);
    EXPECT_NE(&a, &b);
    a.Inc();
    a.Inc(2);
    b.Inc();
    auto text = base::metrics::RenderText();
    // Gateway gw-a shows 1 + 2 = 3. In the label value of the other one, the quote and the
    // backslash are each escaped with a backslash. The leading newline in a pattern ties it to the
    // start of a line.
    for (const char* line :
         {"# HELP rowferry_rows_written_total Rows written to target databases.\n"
          "# TYPE rowferry_rows_written_total counter\n",
          "\nrowferry_rows_written_total{gateway=\"gw-a\"} 3\n",
          "\nrowferry_rows_written_total{gateway=\"gw\\\"b\\\\\"} 1\n"}) {
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    }
    // This counter is rendered with a zero although the test never touches it, so a reader can
    // tell "no drops yet" from "no such metric".
    EXPECT_NE(text.find("# TYPE rowferry_hub_drops_total counter\nrowferry_hub_drops_total 0\n"),
              std::string::npos)
        << text;
}

TEST(Metrics, ConcurrentIncrementsAreAllCounted) {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
        // The thread number is captured by value, because the loop changes `t` while the threads
        // run. Looking the counters up inside the threads also exercises registration from several
        // threads at once, not just the increments.
        threads.emplace_back([t] {
            auto& shared = base::metrics::GetCounter("test_concurrent_total");
            auto& own =
                base::metrics::GetCounter("test_concurrent_total", {{"t", std::to_string(t)}});
            for (int i = 0; i < 10000; ++i) {
                shared.Inc();
                own.Inc();
            }
        });
    }
    // Destroying a jthread joins it, so all increments are finished before the totals are read: 4
    // threads times 10000 for the shared counter, 10000 for each labelled one.
    threads.clear();
    EXPECT_EQ(base::metrics::GetCounter("test_concurrent_total").Value(), 40000u);
    EXPECT_EQ(base::metrics::GetCounter("test_concurrent_total", {{"t", "3"}}).Value(), 10000u);
}

TEST(Metrics, SummaryNamesThreadsMemoryAndUptime) {
    auto summary = http::diagnostics::Summary();
    for (const char* line : {"threads: ", "memory resident: ", "uptime: ", "pid: "}) {
        EXPECT_NE(summary.find(line), std::string::npos) << line;
    }
}

TEST(Metrics, ThrottleReportsAtMostOncePerIntervalWithTheCount) {
    using namespace std::chrono_literals;
    // The times are passed in, so the test steps through seconds without sleeping. Add returns how
    // many events to report now, or 0 to stay silent. The held back events add up: 1 at 10 ms, 3
    // at 900 ms and 1 at the full second make 5, without the first one, which was already
    // reported.
    base::metrics::Throttle t(1s);
    auto t0 = base::metrics::Throttle::Clock::time_point{} + 100s;
    EXPECT_EQ(t.Add(1, t0), 1u);         // the first event is reported at once
    EXPECT_EQ(t.Add(1, t0 + 10ms), 0u);  // then held back for a second
    EXPECT_EQ(t.Add(3, t0 + 900ms), 0u);
    EXPECT_EQ(t.Add(1, t0 + 1s), 5u);  // with every event since the last line
    EXPECT_EQ(t.Add(0, t0 + 5s), 0u);  // nothing pending, nothing to say
}

// Guarded returns true when the function ends normally. An exception is swallowed, counted under
// the given role and turned into false; throwing an int shows that this is not limited to
// std::exception.
TEST(Metrics, GuardedCountsWhatEscapesAndGoesOn) {
    auto& failures = base::metrics::GetCounter(base::metrics::kThreadFailures,
                                               {{base::metrics::kRoleLabel, "test"}});
    // The counter belongs to the whole process, so the test compares the growth and not the
    // absolute value.
    auto before = failures.Value();
    EXPECT_TRUE(base::metrics::Guarded("test", [] {}));
    EXPECT_FALSE(base::metrics::Guarded("test", [] { throw std::runtime_error("boom"); }));
    EXPECT_FALSE(base::metrics::Guarded("test", [] { throw 42; }));
    EXPECT_EQ(failures.Value(), before + 2);
}

TEST(Metrics, GaugesShowTheirLastValue) {
    auto& count = base::metrics::GetGauge(base::metrics::kInstanceCount);
    EXPECT_EQ(&count, &base::metrics::GetGauge(base::metrics::kInstanceCount));
    count.Set(3);
    // Set replaces the value instead of adding to it: after 5 and then 4 the text shows 4.
    base::metrics::GetGauge(base::metrics::kOwnedRecords).Set(5);
    base::metrics::GetGauge(base::metrics::kOwnedRecords).Set(4);
    const auto text = base::metrics::RenderText();
    // The instance index is not set in this test and is expected at 0, so a test in the same
    // process that sets it would have to put it back.
    for (const char* lines :
         {"# HELP rowferry_instance_count How many instances share the platform's records.\n"
          "# TYPE rowferry_instance_count gauge\nrowferry_instance_count 3\n",
          "# TYPE rowferry_instance_index gauge\nrowferry_instance_index 0\n",
          "# TYPE rowferry_owned_records gauge\nrowferry_owned_records 4\n"}) {
        EXPECT_NE(text.find(lines), std::string::npos) << lines << "\n" << text;
    }
}

// Buckets are cumulative: each one counts the observations up to its bound `le`. The 0.0005 s
// observation is in all of them, the 0.03 s one is missing at 0.025 and appears from 0.05 on, and
// the 20 s one shows up only in +Inf. The sum is 0.0005 + 0.03 + 20 = 20.0305 seconds.
TEST(Metrics, HistogramsCountEachObservationInItsBucketAndAbove) {
    auto& h = base::metrics::GetHistogram("test_duration_seconds", {{"gateway", "gw-h"}});
    h.Observe(std::chrono::microseconds(500));  // 0.0005 s: the first bucket
    h.Observe(std::chrono::milliseconds(30));   // above 0.025
    h.Observe(std::chrono::seconds(20));        // above every bound
    const auto text = base::metrics::RenderText();
    for (const char* line : {"# TYPE test_duration_seconds histogram\n",
                             "\ntest_duration_seconds_bucket{gateway=\"gw-h\",le=\"0.001\"} 1\n",
                             "\ntest_duration_seconds_bucket{gateway=\"gw-h\",le=\"0.025\"} 1\n",
                             "\ntest_duration_seconds_bucket{gateway=\"gw-h\",le=\"0.05\"} 2\n",
                             "\ntest_duration_seconds_bucket{gateway=\"gw-h\",le=\"10\"} 2\n",
                             "\ntest_duration_seconds_bucket{gateway=\"gw-h\",le=\"+Inf\"} 3\n",
                             "\ntest_duration_seconds_sum{gateway=\"gw-h\"} 20.0305\n",
                             "\ntest_duration_seconds_count{gateway=\"gw-h\"} 3\n"}) {
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    }
}

TEST(Metrics, BuildInfoPassStateAndRecordStatesAreAlwaysThere) {
    const auto text = base::metrics::RenderText();
    // The build line is cut off after the opening quote of the version, so the test holds for any
    // version. The zeros require that nothing earlier in this process has set the pass or record
    // states.
    for (const char* line : {"# TYPE rowferry_build_info gauge\nrowferry_build_info{version=\"",
                             "\nrowferry_pass_ok 0\n", "\nrowferry_records{state=\"skipped\"} 0\n",
                             "\nrowferry_records{state=\"forwarding\"} 0\n",
                             "\nrowferry_records{state=\"waiting\"} 0\n"}) {
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    }
    // A gauge without series yet is left out rather than shown as a counter.
    EXPECT_EQ(text.find("rowferry_outage_rows 0"), std::string::npos) << text;
}

TEST(Metrics, ProcessFiguresComeFromTheProcessItself) {
    const auto text = http::diagnostics::ProcessMetrics();
    // Reads the figure that follows `name` at the start of a line, which keeps the HELP and TYPE
    // lines from matching. The 2 skips the newline and the blank around the name. A missing figure
    // gives -1, which fails the checks below.
    auto value = [&](const std::string& name) {
        const auto at = text.find("\n" + name + " ");
        return at == std::string::npos ? -1.0 : std::stod(text.substr(at + name.size() + 2));
    };
    // 1 << 20 is one MiB, a floor that a running test process is above; a figure given in kB or
    // pages by mistake would likely fall below it.
    EXPECT_GT(value("process_resident_memory_bytes"), 1 << 20) << text;
    EXPECT_GT(value("process_virtual_memory_bytes"), value("process_resident_memory_bytes"));
    // Standard input, output and error make up the three.
    EXPECT_GE(value("process_open_fds"), 3);
    EXPECT_GT(value("process_max_fds"), 0);
    EXPECT_GE(value("process_threads"), 1);
    EXPECT_GE(value("process_cpu_seconds_total"), 0);
    const double now =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    // The start time is in seconds since the Unix epoch. The tolerance also means that the test
    // process must have started less than ten minutes ago.
    EXPECT_NEAR(value("process_start_time_seconds"), now, 600);
    EXPECT_NE(text.find("# TYPE process_cpu_seconds_total counter\n"), std::string::npos);
}

}  // namespace
