/*
 * Exercises the broker layer in a process where neither MQTT nor RabbitMQ is enabled. Data sources
 * can still be made, and the refusal comes as an error result when they are used, naming the
 * broker they were made on. The tests also cover how the data.action setting picks the broker,
 * that opening and closing disabled brokers is harmless, and which management hosts are refused.
 * The setting lives in the process-wide store, so a test that changes it has to put it back.
 */
#include <gtest/gtest.h>

#include "base/config/config.h"
#include "broker/data_source.h"
#include "broker/mqtt/mqtt.h"
#include "broker/rabbit/rabbit.h"

namespace rowferry::broker {
namespace {

// No broker is enabled in this process: every operation is an error result.
TEST(DataSource, RefusesTheFirstUidOfABrokerNotEnabled) {
    auto noop = [](const std::string&, const std::string&) {};
    for (BrokerKind kind : {BrokerKind::Mqtt, BrokerKind::Rabbit}) {
        auto source = ConfiguredDataSource(kind);
        const std::string want =
            kind == BrokerKind::Rabbit ? "RabbitMQ is not enabled" : "MQTT is not enabled";
        // With two uids the attempt stops at the first: nothing is made, and failedUid names A1,
        // not A2.
        auto out = source->Subscribe({"A1", "A2"}, noop);
        EXPECT_TRUE(out.made.empty()) << want;
        EXPECT_EQ(out.failedUid, "A1") << want;
        ASSERT_TRUE(out.err.has_value()) << want;
        EXPECT_NE(out.err->text().find(want), std::string::npos) << out.err->text();
        auto withdrawn = source->Withdraw("A1");
        ASSERT_TRUE(withdrawn.has_value()) << want;
        EXPECT_NE(withdrawn->text().find(want), std::string::npos) << withdrawn->text();
        // An empty list succeeds even without a broker, as there is no uid that could fail.
        auto none = source->Subscribe({}, noop);
        EXPECT_TRUE(none.made.empty() && none.failedUid.empty() && !none.err) << want;
    }
}

TEST(DataSource, IsMadeOnTheBrokerThatDataActionNames) {
    EXPECT_EQ(BrokerNamed("rabbit"), BrokerKind::Rabbit);
    // Only the exact text "rabbit" selects RabbitMQ; "Rabbit" with a capital, an unknown name and
    // an empty one fall back to MQTT.
    for (const char* action : {"mqtt", "other", "", "Rabbit"}) {
        EXPECT_EQ(BrokerNamed(action), BrokerKind::Mqtt) << action;
    }
    auto& store = base::config::Global();
    auto noop = [](const std::string&, const std::string&) {};
    for (const char* action : {"rabbit", "mqtt"}) {
        // The source is made while this value is in place and used after it has changed. The error
        // text then tells which broker it kept; the "rabbit" round is the telling one, as "other"
        // would lead to MQTT.
        store.SetDefault("data.action", {action, std::nullopt});
        auto source = ConfiguredDataSource();
        // Made on one broker, the source stays on it whatever the setting says later.
        store.SetDefault("data.action", {"other", std::nullopt});
        const std::string want =
            std::string(action) == "rabbit" ? "RabbitMQ is not enabled" : "MQTT is not enabled";
        auto out = source->Subscribe({"A1"}, noop);
        ASSERT_TRUE(out.err.has_value()) << action;
        EXPECT_NE(out.err->text().find(want), std::string::npos) << out.err->text();
    }
    // Leaves the shared store on mqtt for the tests that run later in this process.
    store.SetDefault("data.action", {"mqtt", std::nullopt});
}

TEST(Brokers, DisabledOnesOpenNothing) {
    broker::mqtt::Init();
    broker::rabbit::Init();
    // Init returns normally when the brokers are disabled and leaves the global handles empty, so
    // code that uses them has to check first.
    EXPECT_FALSE(broker::mqtt::Client);
    EXPECT_FALSE(broker::rabbit::conn);
    EXPECT_FALSE(broker::rabbit::Channel);
    // Closing what was never opened does nothing.
    broker::mqtt::Close();
    broker::rabbit::Close();
}

TEST(ManagementAddress, IsRefusedForAHostThatCannotStandInIt) {
    struct Case {
        std::string host;
        int64_t port;
        std::string error;  // empty: accepted
    };
    // An empty host with port 0 is accepted. A blank or a slash is refused, as a slash would end
    // the host part of the URL early, and the error quotes the whole address together with the
    // offending character.
    const Case cases[] = {
        {"127.0.0.1", 15672, ""},
        {"", 0, ""},
        {"rabbit.local", 8080, ""},
        {"a b", 15672, "parse \"http://a b:15672\": invalid character ' ' in host name"},
        {"a/b", 15672, "parse \"http://a/b:15672\": invalid character '/' in host name"},
    };
    for (const auto& c : cases) {
        auto err = broker::rabbit::CheckManagementAddress(c.host, c.port);
        EXPECT_EQ(err ? err->text() : "", c.error) << c.host;
    }
}

}  // namespace
}  // namespace rowferry::broker
