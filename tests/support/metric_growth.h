#pragma once
// How much a counter of one gateway record grew since a test first looked:
// counters live for the process, and a test run again (--gtest_repeat) finds
// them where the last run left them.

#include <cstdint>
#include <string>

#include "base/metrics/metrics.h"

namespace rowferry::testing {

class MetricGrowth {
  public:
    MetricGrowth(const char* name, const std::string& record)
        : counter_(base::metrics::GetCounter(name, {{base::metrics::kGatewayLabel, record}})),
          start_(counter_.Value()) {}

    uint64_t operator()() const { return counter_.Value() - start_; }

  private:
    base::metrics::Counter& counter_;
    const uint64_t start_;
};

}  // namespace rowferry::testing
