/*
 * Compares the text built by the URL helpers with literal strings, so a change to a single escape
 * shows up. The two escapers disagree: a space becomes %20 in a path but + in a query, and / and =
 * survive only in a path.
 */
#include "platform/url.h"

#include <gtest/gtest.h>

namespace rowferry::platform {
namespace {

TEST(PathEscape, KeepsPathMarksAndEscapesTheRest) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"gateway/gateway/type/a b", "gateway/gateway/type/a%20b"},
        {"core/model/a/b", "core/model/a/b"},
        {"x?y%z#", "x%3Fy%25z%23"},
        {"$&+,/:;=@-_.~", "$&+,/:;=@-_.~"},
        {"!*'()\"", "%21%2A%27%28%29%22"},
        {"\xe6\xb8\xa9", "%E6%B8%A9"},
    };
    for (const auto& c : cases) EXPECT_EQ(PathEscape(c.in), c.out) << c.in;
}

TEST(QueryEscape, FormEncodes) {
    EXPECT_EQ(QueryEscape("{\"a\":\"b c\"}"), "%7B%22a%22%3A%22b+c%22%7D");
    EXPECT_EQ(QueryEscape("a-_.~Z9/&="), "a-_.~Z9%2F%26%3D");
}

TEST(Encode, SortsParametersByName) {
    EXPECT_EQ(Encode({{"query", "{}"}, {"archive", "false"}}), "archive=false&query=%7B%7D");
    EXPECT_EQ(Encode({}), "");
}

TEST(URL, TextForm) {
    // The path is given raw and escaped by String(), while the query is given already encoded and
    // copied as is: %5B stays %5B.
    URL url{"http", "core:9000", "core/ext/my table", "query=%5B%5D"};
    EXPECT_EQ(url.String(), "http://core:9000/core/ext/my%20table?query=%5B%5D");
    EXPECT_EQ(url.WithoutQuery(), "http://core:9000/core/ext/my%20table");
    // Without a query the question mark goes too.
    url.RawQuery.clear();
    EXPECT_EQ(url.String(), "http://core:9000/core/ext/my%20table");
}

TEST(JoinHostPort, BracketsHostsWithAColon) {
    EXPECT_EQ(JoinHostPort("::1", "80"), "[::1]:80");
    EXPECT_EQ(JoinHostPort("traefik", "80"), "traefik:80");
}

}  // namespace
}  // namespace rowferry::platform
