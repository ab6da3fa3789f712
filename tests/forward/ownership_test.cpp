// Which instance owns a gateway record: the hash of its id, the owner over a
// count, the stability of owners when the count grows, and a pass's filter.
#include "forward/ownership.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "base/metrics/metrics.h"

namespace rowferry::forward {
namespace {

TEST(Ownership, Fnv1a64OfKnownTexts) {
    EXPECT_EQ(Fnv1a64(""), 0xcbf29ce484222325ULL);
    EXPECT_EQ(Fnv1a64("a"), 0xaf63dc4c8601ec8cULL);
    EXPECT_EQ(Fnv1a64("foobar"), 0x85944171f73967e8ULL);
}

// Owners of record ids over the counts 1, 2, 3, 4, 5 and 10. The table is
// fixed: a change of the hash would move records between running instances
// of different versions.
TEST(Ownership, GoldenOwners) {
    const std::map<std::string, std::vector<int64_t>> golden = {
        {"", {0, 1, 1, 1, 1, 1}},
        {"a", {0, 1, 2, 2, 2, 2}},
        {"r-1", {0, 0, 0, 0, 0, 6}},
        {"gateway-0001", {0, 1, 1, 1, 1, 9}},
        {"5f3c2a9e8b7d6c5a4b3c2d1e", {0, 0, 0, 0, 0, 7}},
        {"sc-my-model-insert", {0, 0, 2, 3, 3, 3}},
        {"sc-my-model-upsert", {0, 0, 0, 0, 0, 0}},
        {"sc-my-node-insert", {0, 1, 2, 2, 2, 6}},
        {"sc-my-node-update", {0, 0, 0, 3, 3, 5}},
        {"sc-my-node-batch", {0, 0, 0, 0, 0, 6}},
        {"sc-my-node-bucket", {0, 0, 0, 0, 4, 7}},
        {"sc-pg-model-insert", {0, 1, 2, 2, 2, 2}},
        {"sc-pg-model-upsert", {0, 1, 1, 1, 1, 1}},
        {"sc-pg-node-insert", {0, 1, 1, 1, 1, 1}},
        {"sc-pg-node-update", {0, 1, 1, 1, 4, 9}},
        {"sc-pg-node-batch", {0, 0, 0, 0, 4, 9}},
        {"sc-pg-node-bucket", {0, 1, 1, 1, 1, 1}},
    };
    const std::vector<int64_t> counts = {1, 2, 3, 4, 5, 10};
    for (const auto& [id, owners] : golden) {
        for (size_t i = 0; i < counts.size(); ++i) {
            EXPECT_EQ(OwnerOf(id, counts[i]), owners[i]) << '"' << id << "\" over " << counts[i];
        }
    }
}

// Growing the count from N to N+1 moves records only to the new index, and
// each count spreads records about evenly.
TEST(Ownership, GrowingTheCountMovesRecordsOnlyToTheNewIndex) {
    constexpr int kRecords = 20000;
    std::vector<int64_t> before(kRecords, 0);
    for (int64_t count = 2; count <= 12; ++count) {
        std::vector<int> owned(static_cast<size_t>(count), 0);
        for (int r = 0; r < kRecords; ++r) {
            const int64_t owner = OwnerOf("record-" + std::to_string(r), count);
            ASSERT_GE(owner, 0);
            ASSERT_LT(owner, count);
            if (owner != before[r]) {
                ASSERT_EQ(owner, count - 1) << "record-" << r << " moved from " << before[r];
            }
            before[r] = owner;
            ++owned[static_cast<size_t>(owner)];
        }
        for (int n : owned) {
            EXPECT_NEAR(n, kRecords / count, kRecords / count / 5) << "count " << count;
        }
    }
}

TEST(Ownership, APassKeepsTheOwnedRecordsInTheirOrder) {
    std::vector<records::GatewayRecord> all;
    for (const char* id : {"sc-my-model-insert", "sc-my-model-upsert", "sc-my-node-insert",
                           "sc-pg-model-insert", "sc-pg-node-insert"}) {
        records::GatewayRecord r;
        r.ID = id;
        all.push_back(r);
    }
    struct Case {
        base::config::InstanceShare share;
        std::vector<std::string> kept;
    };
    const std::vector<Case> cases = {
        {{0, 1},
         {"sc-my-model-insert", "sc-my-model-upsert", "sc-my-node-insert", "sc-pg-model-insert",
          "sc-pg-node-insert"}},
        {{0, 3}, {"sc-my-model-upsert"}},
        {{1, 3}, {"sc-pg-node-insert"}},
        {{2, 3}, {"sc-my-model-insert", "sc-my-node-insert", "sc-pg-model-insert"}},
    };
    for (const auto& c : cases) {
        auto records = all;
        KeepOwned(records, c.share);
        std::vector<std::string> kept;
        for (const auto& r : records) kept.push_back(r.ID);
        EXPECT_EQ(kept, c.kept) << "instance " << c.share.index << " of " << c.share.count;
        EXPECT_EQ(base::metrics::GetGauge(base::metrics::kOwnedRecords).Value(),
                  static_cast<int64_t>(c.kept.size()));
    }
}

}  // namespace
}  // namespace rowferry::forward
