#pragma once
// Messages a broker handler received (topic, routing key or uid, and payload),
// with a wait on their count.

#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "support/collector.h"

namespace rowferry::testing {

class Inbox : public Collector<std::pair<std::string, std::string>> {
  public:
    std::function<void(const std::string& key, const std::string& payload)> Handler() {
        return [this](const std::string& key, const std::string& payload) { Add({key, payload}); };
    }
    bool WaitFor(size_t n, std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
        return WaitCount(n, deadline);
    }
    std::vector<std::pair<std::string, std::string>> Got() { return Items(); }
};

}  // namespace rowferry::testing
