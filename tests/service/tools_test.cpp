/*
 * Checks small helpers, random strings and exact list lookup, and the values the traefik settings
 * take after Init when the test sets none.
 */
#include <gtest/gtest.h>

#include "service/tools/tools.h"
#include "service/traefik/traefik.h"

namespace tools = rowferry::service::tools;

TEST(Tools, RandomStringsComeFromTheAlphabet) {
    const std::string alphabet = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
    auto a = tools::GetRandomString(10);
    auto b = tools::GetRandomString(10);
    ASSERT_EQ(a.size(), 10u);
    EXPECT_EQ(a.find_first_not_of(alphabet), std::string::npos);
    // With 62 characters and length 10 there are about 8.4e17 strings, so an accidental match is
    // negligible.
    EXPECT_NE(a, b);
    EXPECT_EQ(tools::GetRandomString(0), "");
    // A negative length is treated like zero, not converted to a huge unsigned size.
    EXPECT_EQ(tools::GetRandomString(-3), "");
}

TEST(Tools, IsContainComparesExactly) {
    EXPECT_TRUE(tools::IsContain({"u1", "U2"}, "U2"));
    EXPECT_FALSE(tools::IsContain({"u1", "U2"}, "u2"));
    EXPECT_FALSE(tools::IsContain({}, ""));
}

TEST(Traefik, DefaultSettings) {
    rowferry::service::traefik::Init();
    const auto& s = rowferry::service::traefik::Get();
    EXPECT_EQ(s.Port, 80);
    EXPECT_EQ(s.Proto, "http");
    EXPECT_FALSE(s.Enable);
    EXPECT_EQ(s.Host, "traefik");
    EXPECT_EQ(s.AppKey, "");
    EXPECT_EQ(s.AppSecret, "");
}
