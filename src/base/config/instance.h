#pragma once
// This instance's share of the platform's records when several instances run
// side by side: `instance.count` instances split the records between them, and
// this one is number `instance.index` (from 0). The split itself is the
// forwarding service's (forward/ownership.h); here are the settings, their
// checks, and what a share changes in the broker names.

#include <cstdint>
#include <optional>
#include <string>

#include "base/config/config.h"
#include "base/result.h"

namespace rowferry::base::config {

struct InstanceShare {
    int64_t index = 0;
    int64_t count = 1;
};

// Reads `instance.count` and `instance.index` from `store`. An index of -1
// takes the number after the last '-' of `hostName` (a StatefulSet pod
// "rowferry-2" is index 2). The error names the setting that is wrong.
Result<InstanceShare> ReadInstanceShare(const Store& store, const std::string& hostName);

// The name of this machine (gethostname(2)); empty when it cannot be read.
std::string HostName();

// The share this process runs with: count 1 until SetCurrentShare, which
// start-up calls once, before any other thread runs.
const InstanceShare& CurrentShare();
void SetCurrentShare(const InstanceShare& share);

// The RabbitMQ queue that `share` consumes from: a configured `queue` gets
// ".<index>" appended when several instances run, so that instances never
// compete for the deliveries of one queue. An empty name (each subscription
// gets a queue of its own) and a count of 1 keep the name as it is.
std::string ShareQueue(const std::string& queue, const InstanceShare& share);

// The warning for an MQTT client id that does not tell the instances apart:
// with a stable client id per index the broker keeps one connection per id,
// so that a duplicated index ends in a restart loop (a lost MQTT connection
// ends the process) instead of writing rows twice. None with one instance, or
// when a number in `clientId` is the index. `configured` is false when the
// configuration leaves the id to its random default.
std::optional<std::string> ClientIdWarning(bool configured, const std::string& clientId,
                                           const InstanceShare& share);

}  // namespace rowferry::base::config
