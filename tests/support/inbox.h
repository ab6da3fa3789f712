#pragma once
// Messages a message-queue handler received, with a wait on their count.

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "broker/data_source.h"
#include "support/collector.h"

namespace rowferry::testing {

class Inbox : public Collector<std::pair<std::string, std::string>> {
  public:
    broker::Handler Handler() {
        return [this](const std::string& topic, const std::string& payload) {
            Add({topic, payload});
        };
    }
    bool WaitFor(size_t n, std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
        return WaitCount(n, deadline);
    }
    std::vector<std::pair<std::string, std::string>> Got() { return Items(); }
};

}  // namespace rowferry::testing
