// An instance's share of the records: the settings and their errors, the index
// from the host name, the queue name and the client id warning.
#include "base/config/instance.h"

#include <gtest/gtest.h>

#include <map>

namespace rowferry::base::config {
namespace {

// Builds a Store whose environment is exactly `env`: a name that is not in the map reads as unset,
// so the setting falls back to its default and the test does not depend on the real environment.
// Keys must be spelled in upper case with their dots, as in "INSTANCE.COUNT" for instance.count,
// because the map compares names exactly.
Store WithEnv(std::map<std::string, std::string> env) {
    Store store;
    // The map is captured by value because the returned store keeps calling this function after
    // the parameter `env` is gone.
    store.SetEnv([env](const std::string& name) -> std::optional<std::string> {
        auto it = env.find(name);
        if (it == env.end()) return std::nullopt;
        return it->second;
    });
    return store;
}

// Runs ReadInstanceShare over pairs of settings and host name, and compares either the share or
// the full error text.
TEST(InstanceShare, SettingsAndTheirErrors) {
    struct Case {
        std::map<std::string, std::string> env;
        std::string host;
        std::optional<InstanceShare> share;  // none: the error `error`
        std::string error;
    };
    // With nothing set the share is index 0 of 1. An index of -1 takes the number from the host
    // name: "rowferry-2" gives 2, and "rf-web-011" gives 11, so leading zeros do not make it
    // octal. Valid indexes are 0 up to count - 1, which is why 3 of 3 is refused while 2 of 3 is
    // accepted. A number from the host name has to pass the same range check but gets its own
    // message, as "rowferry-5" with a count of 3 shows.
    const std::vector<Case> cases = {
        {{}, "vm", InstanceShare{0, 1}, ""},
        {{{"INSTANCE.COUNT", "3"}, {"INSTANCE.INDEX", "2"}}, "vm", InstanceShare{2, 3}, ""},
        {{{"INSTANCE.COUNT", "3"}, {"INSTANCE.INDEX", "-1"}},
         "rowferry-2",
         InstanceShare{2, 3},
         ""},
        {{{"INSTANCE.COUNT", "12"}, {"INSTANCE.INDEX", "-1"}},
         "rf-web-011",
         InstanceShare{11, 12},
         ""},
        {{{"INSTANCE.COUNT", "0"}}, "vm", std::nullopt, "instance.count must be at least 1, not 0"},
        {{{"INSTANCE.COUNT", "-2"}},
         "vm",
         std::nullopt,
         "instance.count must be at least 1, not -2"},
        {{{"INSTANCE.COUNT", "3"}, {"INSTANCE.INDEX", "3"}},
         "vm",
         std::nullopt,
         "instance.index 3 is outside [0, 3) (instance.count 3)"},
        {{{"INSTANCE.COUNT", "3"}, {"INSTANCE.INDEX", "-2"}},
         "vm",
         std::nullopt,
         "instance.index -2 is outside [0, 3) (instance.count 3)"},
        {{{"INSTANCE.INDEX", "1"}},
         "vm",
         std::nullopt,
         "instance.index 1 is outside [0, 1) (instance.count 1)"},
        {{{"INSTANCE.COUNT", "3"}, {"INSTANCE.INDEX", "-1"}},
         "rowferry-5",
         std::nullopt,
         "instance index 5 of the host name \"rowferry-5\" is outside [0, 3) (instance.count 3)"},
    };
    for (const auto& c : cases) {
        auto share = ReadInstanceShare(WithEnv(c.env), c.host);
        if (c.share) {
            // A fatal check, since `share->index` below may only be read when the result holds a
            // value.
            ASSERT_TRUE(share.ok()) << c.host << ": " << share.error().text();
            EXPECT_EQ(share->index, c.share->index) << c.host;
            EXPECT_EQ(share->count, c.share->count) << c.host;
        } else {
            ASSERT_FALSE(share.ok()) << c.error;
            EXPECT_EQ(share.error().text(), c.error);
        }
    }
}

TEST(InstanceShare, IndexFromTheHostNameNeedsANumberAfterItsLastDash) {
    const Store store = WithEnv({{"INSTANCE.COUNT", "100"}, {"INSTANCE.INDEX", "-1"}});
    // The hosts cover no dash, nothing after the dash, trailing letters, a number before an
    // earlier dash, a dot instead of a dash, and an empty name. The last one has twenty digits,
    // more than a 64-bit integer holds, and is expected to count as having no number rather than
    // to wrap around.
    for (const char* host : {"vm", "rowferry-", "rowferry-2a", "rowferry-2-web", "rowferry.2", "",
                             "rowferry-12345678901234567890"}) {
        auto share = ReadInstanceShare(store, host);
        ASSERT_FALSE(share.ok()) << host;
        EXPECT_EQ(share.error().text(),
                  std::string("instance.index -1 takes the number after the last '-' of the host "
                              "name, and the host name \"") +
                      host + "\" has none");
    }
    // The digits after the last dash win over the earlier "-2". The count of 100 keeps 7 inside
    // the range, so the parsing alone decides the outcome.
    EXPECT_EQ(ReadInstanceShare(store, "db-2-rowferry-7")->index, 7);
    EXPECT_EQ(ReadInstanceShare(store, "-0")->index, 0);
}

// A single instance keeps the plain queue name, while with several even index 0 gets a suffix. An
// empty name stays empty instead of turning into ".2".
TEST(InstanceShare, QueueGetsTheIndexWithSeveralInstances) {
    EXPECT_EQ(ShareQueue("rowferry", {0, 1}), "rowferry");
    EXPECT_EQ(ShareQueue("rowferry", {0, 3}), "rowferry.0");
    EXPECT_EQ(ShareQueue("rowferry", {2, 3}), "rowferry.2");
    EXPECT_EQ(ShareQueue("", {2, 3}), "");
}

TEST(InstanceShare, ClientIdMustVaryWithTheIndex) {
    struct Case {
        bool configured;
        std::string clientId;
        InstanceShare share;
        std::string warning;  // its start; empty: none
    };
    // With one instance any id passes. With several, the id has to hold the index as a whole
    // number: "rf2-mqtt" and "rowferry-02" both hold 2, but "rowferry-12" does not hold 1, so a
    // plain substring search would be wrong here. An unconfigured id draws the warning for an
    // empty one even though its text is a random default.
    const std::vector<Case> cases = {
        {false, "6c1f0a4e-uuid", {0, 1}, ""},
        {true, "same", {1, 1}, ""},
        {true, "rowferry-2", {2, 3}, ""},
        {true, "rf2-mqtt", {2, 3}, ""},
        {true, "rowferry-02", {2, 3}, ""},
        {false,
         "6c1f0a4e-0e2b-4d7a-9c1e-2f3a4b5c6d7e",
         {2, 3},
         "mqtt.clientId is empty with instance.count 3: give each instance a stable client id "
         "that holds its index (such as rowferry-2)"},
        {true, "", {1, 3}, "mqtt.clientId is empty with instance.count 3"},
        {true,
         "rowferry",
         {1, 3},
         "mqtt.clientId \"rowferry\" does not vary with instance.index 1: give each instance"},
        {true, "rowferry-12", {1, 3}, "mqtt.clientId \"rowferry-12\" does not vary"},
        {true, "rowferry-1", {0, 3}, "mqtt.clientId \"rowferry-1\" does not vary"},
    };
    for (const auto& c : cases) {
        const auto warning = ClientIdWarning(c.configured, c.clientId, c.share);
        if (c.warning.empty()) {
            EXPECT_EQ(warning, std::nullopt) << c.clientId;
        } else {
            ASSERT_TRUE(warning.has_value()) << c.clientId;
            // Only the start is compared, so a row may give as much of the warning as it cares
            // about.
            EXPECT_EQ(warning->substr(0, c.warning.size()), c.warning);
        }
    }
}

// Configured() tells a value that was set from a default. Without a setting the client id still
// reads as non-empty text, so testing the string for emptiness could not answer that question.
TEST(InstanceShare, ConfiguredKeysAreThoseOfTheFileOrTheEnvironment) {
    const Store store = WithEnv({{"MQTT.CLIENTID", "rowferry-1"}});
    EXPECT_TRUE(store.Configured("mqtt.clientId"));
    EXPECT_FALSE(WithEnv({}).Configured("mqtt.clientId"));
    EXPECT_FALSE(WithEnv({}).String("mqtt.clientId").empty()) << "the random default";
}

}  // namespace
}  // namespace rowferry::base::config
