/*
 * Settles which share of the records this process takes, publishes it to the process and its
 * gauges, then checks the MQTT client id against it.
 */
#include "app/instance_share.h"

#include "base/config/config.h"
#include "base/config/instance.h"
#include "base/logger/logger.h"
#include "base/metrics/metrics.h"

namespace rowferry::app {

void TakeInstanceShare() {
    namespace config = base::config;
    namespace metrics = base::metrics;
    auto share = config::ReadInstanceShare(config::Global(), config::HostName());
    // The lines below dereference `share`, so they rely on Fatalf not returning.
    if (!share) base::logger::Fatalf("bad instance settings: {}", share.error().text());
    config::SetCurrentShare(*share);
    metrics::GetGauge(metrics::kInstanceIndex).Set(share->index);
    metrics::GetGauge(metrics::kInstanceCount).Set(share->count);
    if (!config::GetBool("mqtt.enable")) return;
    // Configured is false while the id is the store's random default.
    if (auto warning = config::ClientIdWarning(config::Global().Configured("mqtt.clientId"),
                                               config::GetString("mqtt.clientId"), *share)) {
        base::logger::Warn(*warning);
    }
}

}  // namespace rowferry::app
