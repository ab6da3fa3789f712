/*
 * Checks TopicMatches against a table of filters and topics, each with the expected answer, and
 * prints the pair that disagrees.
 */
#include <gtest/gtest.h>

#include "broker/mqtt/mqtt.h"

namespace rowferry::broker::mqtt {
namespace {

TEST(TopicMatches, Cases) {
    struct Case {
        const char* filter;
        const char* topic;
        bool match;
    };
    // "#" also matches its parent level, so "data/#" takes "data". A trailing slash makes an empty
    // last level, which "A1" does not equal.
    const Case cases[] = {
        {"data/A1", "data/A1", true},
        {"data/A1", "data/A1/x", false},
        {"data/A1", "data/A2", false},
        {"data/A1/x", "data/A1", false},
        {"data/+", "data/A1", true},
        {"data/+", "data/A1/x", false},
        {"data/#", "data/A1/x", true},
        {"data/#", "data", true},
        {"#", "data/A1", true},
        {"data/", "data/", true},
        {"data/", "data/A1", false},
        {"+/A1", "data/A1", true},
        {"config_cache_channel", "config_cache_channel", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(TopicMatches(c.filter, c.topic), c.match) << c.filter << " " << c.topic;
    }
}

}  // namespace
}  // namespace rowferry::broker::mqtt
