#pragma once
// What the data loops of the forwarding engine hand over, collected through the
// group handler a forwarding job gets, each piece copied out of its hand-over.

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "forward/engine.h"
#include "support/collector.h"

namespace rowferry::testing {

// One piece of data a loop handed over.
struct Handed {
    std::string text;                                        // a template's output
    std::optional<records::DataMessage> message;             // a realtime message
    std::optional<std::vector<records::RealTimeData>> list;  // a batch of latest values
    // Where the realtime message lived: records handed one message compare equal.
    const records::DataMessage* from = nullptr;
};

class HandOvers : public Collector<Handed> {
  public:
    forward::GroupHandlerFunc Handler() {
        return [this](std::span<const forward::Data> group) {
            for (const forward::Data& d : group) {
                Handed h;
                h.text = d.text;
                if (d.message != nullptr) h.message = *d.message;
                h.from = d.message;
                if (d.list != nullptr) h.list = *d.list;
                Add(std::move(h));
            }
        };
    }
    // The texts handed over, in order.
    std::vector<std::string> Texts() {
        std::vector<std::string> out;
        for (const auto& h : Items()) out.push_back(h.text);
        return out;
    }
};

}  // namespace rowferry::testing
