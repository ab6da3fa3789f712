/*
 * Checks small text helpers, random strings and removal of duplicates, and the router settings a
 * process gets when nothing is configured. The tests share no state.
 */
#include <gtest/gtest.h>

#include "base/text.h"
#include "platform/router_settings.h"

namespace rowferry {
namespace {

TEST(Text, RandomStringsComeFromTheAlphabet) {
    const std::string alphabet = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
    auto a = base::text::GetRandomString(10);
    auto b = base::text::GetRandomString(10);
    ASSERT_EQ(a.size(), 10u);
    EXPECT_EQ(a.find_first_not_of(alphabet), std::string::npos);
    // Two draws of ten out of 62 characters can be equal in theory, but far too rarely to matter.
    EXPECT_NE(a, b);
    EXPECT_EQ(base::text::GetRandomString(0), "");
    // A negative length gives an empty string, just like zero.
    EXPECT_EQ(base::text::GetRandomString(-3), "");
}

TEST(Text, DistinctInOrderKeepsTheFirstOccurrenceOfEachText) {
    struct Case {
        std::vector<std::string> in, out;
    };
    // The empty text counts as a value like any other, and case is significant.
    const Case cases[] = {
        {{}, {}},
        {{"a"}, {"a"}},
        {{"b", "a", "b", "", "c", "", "a"}, {"b", "a", "", "c"}},
        {{"A", "a"}, {"A", "a"}},
    };
    for (const auto& c : cases) EXPECT_EQ(base::text::DistinctInOrder(c.in), c.out);
}

TEST(RouterSettings, Defaults) {
    const auto s = platform::ReadRouterSettings();
    EXPECT_EQ(s.Port, 80);
    EXPECT_EQ(s.Proto, "http");
    EXPECT_FALSE(s.Enable);
    EXPECT_EQ(s.Host, "traefik");
    EXPECT_EQ(s.AppKey, "");
    EXPECT_EQ(s.AppSecret, "");
}

}  // namespace
}  // namespace rowferry
