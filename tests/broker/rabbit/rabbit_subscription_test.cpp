// The methods that subscribe routing keys on RabbitMQ: a shared queue and the
// exchange are declared once per call, a queue of its own per key as before.
#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "broker/data_source.h"

namespace rowferry::broker {
namespace {

// One letter per method: Q queue, E exchange, B binding, P prefetch, C consumer.
std::string Kinds(const std::vector<rabbit::Op>& ops) {
    std::string out;
    // The letter is picked by the position of the alternative in the variant, so the string has to
    // follow the order in which Op lists its types: a queue declaration is 0, a consumer 4.
    for (const auto& op : ops) out += "QEBPC"[op.index()];
    return out;
}

std::vector<std::pair<std::string, rabbit::DeliveryHandler>> Keys(int n) {
    std::vector<std::pair<std::string, rabbit::DeliveryHandler>> keys;
    // The handlers can be null because these tests only look at the list of operations and never
    // call them.
    for (int i = 0; i < n; ++i) keys.emplace_back("data.A" + std::to_string(i), nullptr);
    return keys;
}

TEST(RabbitSubscriptionOps, MethodsPerCallAndPerKey) {
    // For a shared queue the first call leads with Q, E and P and adds B and C for each key: three
    // keys make 3 + 3 * 2 = 9 operations. A later call has no lead. Without a queue name each key
    // brings all five, so two keys make ten and the lead is 0, first call or not.
    const struct {
        const char* queue;
        bool first;
        int keys;
        const char* kinds;
        size_t lead, perKey;
    } cases[] = {
        {"shared", true, 3, "QEPBCBCBC", 3, 2}, {"shared", false, 3, "BCBCBC", 0, 2},
        {"shared", true, 1, "QEPBC", 3, 2},     {"", true, 2, "QEBPCQEBPC", 0, 5},
        {"", false, 2, "QEBPCQEBPC", 0, 5},
    };
    for (const auto& c : cases) {
        const auto got = RabbitSubscriptionOps(c.queue, c.first, Keys(c.keys));
        EXPECT_EQ(Kinds(got.ops), c.kinds) << c.queue << " " << c.first;
        EXPECT_EQ(got.lead, c.lead) << c.queue << " " << c.first;
        EXPECT_EQ(got.perKey, c.perKey) << c.queue << " " << c.first;
    }
}

TEST(RabbitSubscriptionOps, EveryKeyIsBoundAndConsumedOnItsQueue) {
    // The empty name stands for a drawn queue per key.
    for (const std::string shared : {"shared", ""}) {
        const auto got = RabbitSubscriptionOps(shared, true, Keys(2));
        std::vector<std::string> declared, bound, consumed, tags;
        for (const auto& op : got.ops) {
            if (auto* q = std::get_if<rabbit::QueueDeclareOp>(&op)) declared.push_back(q->name);
            if (auto* b = std::get_if<rabbit::QueueBindOp>(&op)) {
                bound.push_back(b->queue);
                EXPECT_EQ(b->exchange, kDataExchange);
                tags.push_back(b->routingKey);
            }
            if (auto* c = std::get_if<rabbit::ConsumeOp>(&op)) {
                consumed.push_back(c->queue);
                // Compares with the tag of the latest binding, so this also requires each key to
                // be bound before it is consumed.
                EXPECT_EQ(c->consumerTag, tags.back());
                EXPECT_TRUE(c->autoAck);
            }
        }
        EXPECT_EQ(tags, (std::vector<std::string>{"data.A0", "data.A1"}));
        EXPECT_EQ(bound, consumed);
        if (shared.empty()) {
            // Each key its own drawn queue.
            EXPECT_EQ(declared, bound);
            // Two keys must not draw the same name, or they would share a queue.
            EXPECT_NE(bound[0], bound[1]);
        } else {
            EXPECT_EQ(declared, std::vector<std::string>{"shared"});
            EXPECT_EQ(bound, (std::vector<std::string>{"shared", "shared"}));
        }
    }
}

}  // namespace
}  // namespace rowferry::broker
