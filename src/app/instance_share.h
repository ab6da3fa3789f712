#pragma once
// Start-up of this instance's share of the platform's records
// (base/config/instance.h).

namespace rowferry::app {

// Reads `instance.count` and `instance.index`, ends the process with a fatal
// line when they are wrong, makes them the process's share, shows them on
// /metrics and warns of an MQTT client id that does not tell the instances
// apart. Call it after the log is set up and before the brokers connect.
void TakeInstanceShare();

}  // namespace rowferry::app
