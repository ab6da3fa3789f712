/*
 * Reports on the loaded configuration and, when asked, on the peers it names, and turns the
 * findings into an exit status. RunCheck prints the outcome of the file and the store's problems
 * first, then calls TryPeers, which takes its settings from the global store. Failures come back
 * as values and are printed where they are counted, so a broker that fails does not keep the
 * platform from being tried.
 */
#include "app/check.h"

#include <fmt/format.h>

#include <cstdio>
#include <vector>

#include "broker/mqtt/mqtt.h"
#include "broker/rabbit/rabbit.h"
#include "forward/database_target.h"
#include "platform/client.h"
#include "records/gateway_record.h"

namespace rowferry::app {
namespace {

namespace config = base::config;

void Line(const std::string& text) {
    std::fputs((text + "\n").c_str(), stdout);
}

// Connects to the broker that `data.action` names and disconnects.
base::Status TryBroker(const std::string& action) {
    if (action == "mqtt") {
        broker::mqtt::Options o = broker::mqtt::OptionsFromConfig();
        // A client id of its own, so that the check never takes the running
        // service's session over.
        o.clientId = config::GetString("mqtt.clientId") + "-check";
        auto c = broker::mqtt::Connection::Connect(o, [](const std::string&) {});
        if (!c) return c.error();
        (*c)->Disconnect(std::chrono::milliseconds(250));
        return std::nullopt;
    }
    // Whatever is not "mqtt" ends up here, so the caller has to rule out other names first, as
    // TryPeers does.
    auto c = broker::rabbit::AmqpConnection::Open(broker::rabbit::ParamsFromConfig());
    if (!c) return c.error();
    (void)(*c)->Close();
    return std::nullopt;
}

// Tries the peers; returns the number that failed.
int TryPeers() {
    int failed = 0;
    const std::string action = config::GetString("data.action");
    if (action == "mqtt" || action == "rabbit") {
        const std::string where = config::PeerContext(action);
        if (auto err = TryBroker(action)) {
            Line(fmt::format("broker {} {}: {}", action, where, err->text()));
            ++failed;
        } else {
            Line(fmt::format("broker {} {}: OK", action, where));
        }
    } else {
        Line(fmt::format("broker: data.action \"{}\" names no broker (mqtt, rabbit)", action));
        ++failed;
    }

    std::vector<records::GatewayRecord> gws;
    const std::string where = platform::ServiceContext("gateway");
    // The records to try come from the platform, so a failure here ends the run. With a failed
    // broker before it the result is 2.
    if (auto err = platform::NewClient()->FindGatewayByType("dbClient", gws)) {
        Line(fmt::format("platform {}: {}", where, err->text()));
        return failed + 1;
    }
    Line(fmt::format("platform {}: OK, {} \"dbClient\" record(s)", where, gws.size()));
    for (const auto& gw : gws) {
        const auto& s = gw.Settings;
        std::string outcome = "OK";
        // Two outcomes count as failures: an error from opening, and a success that holds a null
        // pool, which is reported as an unsupported driver.
        if (auto pool = forward::GetOrmDB(s); !pool) {
            outcome = pool.error().text();
        } else if (!*pool) {
            outcome = forward::UnsupportedDriver(s);
        }
        if (outcome != "OK") ++failed;
        Line(fmt::format("record {} \"{}\" driver={} table={}: {}", gw.ID, gw.Name, s.DriverName,
                         s.TableName, outcome));
    }
    return failed;
}

}  // namespace

int RunCheck(const config::Loaded& loaded) {
    const auto& store = config::Global();
    int problems = 0;
    if (loaded.fileError) {
        // Without -config a missing file is the usual case: defaults and the
        // environment apply.
        if (store.FilePath().empty() && !loaded.args.configGiven) {
            Line("no configuration file (" + *loaded.fileError +
                 "): defaults and the environment apply");
        } else {
            Line("error: " + *loaded.fileError);
            ++problems;
        }
    } else {
        Line("configuration file " + store.FilePath());
    }
    for (const auto& p : store.Problems()) {
        Line("error: " + p);
        ++problems;
    }
    if (problems == 0) {
        Line("configuration OK");
    } else {
        Line(fmt::format("configuration has {} problem(s)", problems));
    }
    // Peers are tried even when the configuration has problems. TryPeers returns a count, which is
    // reduced to 1 here because the exit status is only 0 or 1.
    if (loaded.args.connect && TryPeers() > 0) return 1;
    return problems == 0 ? 0 : 1;
}

}  // namespace rowferry::app
