#include "forward/ownership.h"

#include "base/logger/logger.h"
#include "base/metrics/metrics.h"

namespace rowferry::forward {

uint64_t Fnv1a64(std::string_view text) {
    constexpr uint64_t kOffsetBasis = 0xcbf29ce484222325ULL;
    constexpr uint64_t kPrime = 0x100000001b3ULL;
    uint64_t hash = kOffsetBasis;
    for (unsigned char c : text) {
        hash ^= c;
        hash *= kPrime;
    }
    return hash;
}

int64_t JumpHash(uint64_t key, int64_t buckets) {
    // Each step draws, from a 64-bit linear congruential sequence seeded with
    // the key, the next count at which the key would jump to the new bucket;
    // the last jump below `buckets` is the key's bucket.
    int64_t bucket = -1;
    int64_t next = 0;
    while (next < buckets) {
        bucket = next;
        key = key * 2862933555777941757ULL + 1;
        next = static_cast<int64_t>(
            static_cast<double>(bucket + 1) *
            (static_cast<double>(1LL << 31) / static_cast<double>((key >> 33) + 1)));
    }
    return bucket;
}

int64_t OwnerOf(std::string_view recordId, int64_t count) {
    return JumpHash(Fnv1a64(recordId), count);
}

void KeepOwned(std::vector<records::GatewayRecord>& records,
               const base::config::InstanceShare& share) {
    const size_t all = records.size();
    std::erase_if(records, [&](const records::GatewayRecord& record) {
        return OwnerOf(record.ID, share.count) != share.index;
    });
    base::metrics::GetGauge(base::metrics::kOwnedRecords).Set(static_cast<int64_t>(records.size()));
    if (share.count > 1) {
        base::logger::Infof("instance {} of {} owns {} of {} records", share.index, share.count,
                            records.size(), all);
    }
}

}  // namespace rowferry::forward
