#pragma once
// Which of several instances writes a gateway record. `instance.count`
// instances read the same records; each record is written by exactly one of
// them, its owner, so that no row, batch tick or time bucket ever has two
// writers. The owner follows from the record's id alone: the jump consistent
// hash (Lamping and Veach, "A Fast, Minimal Memory, Consistent Hash
// Algorithm") of the 64-bit FNV-1a hash of the id, over the count. Growing the
// count from N to N+1 moves records only to the new index; every other record
// keeps its owner.

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/config/instance.h"
#include "records/gateway_record.h"

namespace rowferry::forward {

// The 64-bit FNV-1a hash of `text`.
uint64_t Fnv1a64(std::string_view text);

// The bucket in [0, buckets) of `key` by jump consistent hashing; buckets >= 1.
int64_t JumpHash(uint64_t key, int64_t buckets);

// The index of the instance, of `count`, that writes the record `recordId`.
int64_t OwnerOf(std::string_view recordId, int64_t count);

// Keeps in `records` those that `share` owns, in their order, and shows how
// many on /metrics; with more than one instance it logs how many it owns of
// how many.
void KeepOwned(std::vector<records::GatewayRecord>& records,
               const base::config::InstanceShare& share);

}  // namespace rowferry::forward
