// The filter's tables, public paths and service networks.
#include <gtest/gtest.h>

#include "http/auth/filter.h"
#include "http/auth/networks.h"

namespace rowferry::http::auth {
namespace {

TEST(PermissionMap, ResourceAndMethod) {
    // Compares whole maps, so an extra row fails as well as a missing one. PUT and PATCH share the
    // edit permission.
    EXPECT_EQ(generatePermissionMap("node"), (PermissionMap{
                                                 {"node+GET", "node.view"},
                                                 {"node+POST", "node.add"},
                                                 {"node+PATCH", "node.edit"},
                                                 {"node+PUT", "node.edit"},
                                                 {"node+DELETE", "node.delete"},
                                             }));
    // These resources keep their own name in the key but share the dashboard permissions:
    // "svg+GET" asks for "dashboard.view", not "svg.view".
    for (const std::string r : {"svg", "catalog", "dashboardDraft"}) {
        EXPECT_EQ(generatePermissionMap(r), (PermissionMap{
                                                {r + "+GET", "dashboard.view"},
                                                {r + "+POST", "dashboard.add"},
                                                {r + "+PATCH", "dashboard.edit"},
                                                {r + "+PUT", "dashboard.edit"},
                                                {r + "+DELETE", "dashboard.delete"},
                                            }))
            << r;
    }
}

TEST(SpecialPermissionMap, EveryRow) {
    // The part after the plus sign is normally the HTTP method, but for report and warning it is a
    // path segment. Gaps are deliberate parts of the expectation: auth has no DELETE row, and
    // driver has only GET and POST.
    const PermissionMap all = {
        {"auth+GET", "dashboard.edit"},
        {"auth+POST", "dashboard.edit"},
        {"auth+PUT", "dashboard.edit"},
        {"auth+PATCH", "dashboard.edit"},
        {"card+GET", "node.edit"},
        {"card+POST", "node.edit"},
        {"card+DELETE", "node.edit"},
        {"card+PUT", "node.edit"},
        {"card+PATCH", "node.edit"},
        {"data+GET", "data.view"},
        {"data+POST", "data.view"},
        {"data+DELETE", "data.delete"},
        {"data+PUT", "data.edit"},
        {"data+PATCH", "data.edit"},
        {"media+GET", "model.edit"},
        {"media+POST", "model.edit"},
        {"media+DELETE", "model.edit"},
        {"media+PUT", "model.edit"},
        {"media+PATCH", "model.edit"},
        {"report+data", "report.view"},
        {"report+query", "report.view"},
        {"status+GET", "node.view"},
        {"status+POST", "node.add"},
        {"status+DELETE", "node.delete"},
        {"status+PUT", "node.edit"},
        {"status+PATCH", "node.edit"},
        {"driver+GET", "model.edit"},
        {"driver+POST", "model.edit"},
        {"record+GET", "node.view"},
        {"record+POST", "node.view"},
        {"record+DELETE", "node.view"},
        {"record+PUT", "node.view"},
        {"record+PATCH", "node.view"},
        {"warning+batch", "warning.edit"},
        {"warning+all", "warning.edit"},
        {"warning+stats", "warning.view"},
        {"component+GET", "dashboard.edit"},
        {"component+POST", "dashboard.edit"},
        {"component+DELETE", "dashboard.edit"},
        {"component+PUT", "dashboard.edit"},
        {"component+PATCH", "dashboard.edit"},
    };
    // A resource added to the table above must be named here too, or its rows are never compared.
    for (const std::string r : {"auth", "card", "data", "media", "report", "status", "driver",
                                "record", "warning", "component"}) {
        PermissionMap want;
        for (const auto& [k, v] : all) {
            // The plus sign belongs to the prefix, so a resource doesn't pick up rows of another
            // whose name merely starts the same way.
            if (k.rfind(r + "+", 0) == 0) want[k] = v;
        }
        EXPECT_EQ(generateSpecialPermissionMap(r), want) << r;
    }
    // A resource without special rows yields an empty map, not the general one from
    // generatePermissionMap().
    EXPECT_TRUE(generateSpecialPermissionMap("node").empty());
    EXPECT_TRUE(generateSpecialPermissionMap("").empty());
}

TEST(IsPublicPath, ListsPatternAndFileRule) {
    // The pairs mark the edges of each rule. The login path must match exactly, while
    // "/core/catalog" is a plain prefix and so admits "/core/catalogue" too; prefixes count only
    // at the start, hence "/x/core/ws" fails. The driver pattern may occur anywhere but needs at
    // least one character, and no line break, between its fixed parts. The file rule ignores case
    // and wants a dot and the extension at the very end: "/a/b.map" passes, "/a/sitemap" and
    // "/a/b.jsx" don't.
    struct Case {
        std::string path;
        bool pass;
    } cases[] = {
        {"/core/auth/login", true},
        {"/core/file/js", true},
        {"/core/auth/login/x", false},
        {"/core/auth/logi", false},
        {"/core/catalog", true},
        {"/core/catalog/list", true},
        {"/core/catalogue", true},
        {"/core/ws/live", true},
        {"/driver/ws/1", true},
        {"/core/auth/phone/code", true},
        {"/core/auth/captcha", true},
        {"/x/core/ws", false},
        {"/driver/driver/abc/config", true},
        {"/gw/driver/driver/a/b/config/more", true},
        {"/driver/driver//config", false},
        {"/driver/driver/a\n/config", false},
        {"/rowferry/swagger/index.html", true},
        {"/rowferry/swagger/doc.json", true},
        {"/rowferry/swagger/", false},
        {"/rowferry/swagger", false},
        {"/a/app.JS", true},
        {"/a/logo.Png", true},
        {"/a/b.min.css", true},
        {"/a/song.MP3", true},
        {"/a/sitemap", false},
        {"/a/b.map", true},
        {"/a/b.js/", false},
        {"/a/b.jsx", false},
        {"/a/bjs", false},
        {"/a/.ico", true},
        {"/core/node/list", false},
    };
    for (const auto& c : cases) EXPECT_EQ(IsPublicPath(c.path), c.pass) << c.path;
}

TEST(Networks, ContainsAddressesOfItsBlocks) {
    auto n = Networks::Parse(
        {"127.0.0.0/8", "::1/128", "10.1.0.0/16", "fd00::/8", "192.0.2.1/32", "198.51.100.0/23"});
    // Stops here on failure, since the loop below dereferences the result.
    ASSERT_TRUE(n) << n.error().message;
    struct Case {
        std::string address;
        bool in;
    } cases[] = {
        {"127.0.0.1", true},    {"127.255.0.9", true},   {"::ffff:127.0.0.1", true},
        {"::1", true},          {"::2", false},          {"128.0.0.1", false},
        {"10.1.200.3", true},   {"10.2.0.1", false},     {"fd12::5", true},
        {"fe80::1", false},     {"192.0.2.1", true},     {"192.0.2.2", false},
        {"198.51.101.7", true}, {"198.51.102.1", false}, {"", false},
        {"localhost", false},   {"127.0.0.1:80", false},
    };
    for (const auto& c : cases) EXPECT_EQ(n->Contains(c.address), c.in) << c.address;

    // An empty list is valid and contains nothing, so with no networks configured not even
    // loopback counts.
    auto none = Networks::Parse({});
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->Contains("127.0.0.1"));
    // A prefix length of zero covers every IPv4 address but no native IPv6 one; the two families
    // are kept apart.
    auto any = Networks::Parse({"0.0.0.0/0"});
    ASSERT_TRUE(any);
    EXPECT_TRUE(any->Contains("203.0.113.9"));
    EXPECT_FALSE(any->Contains("2001:db8::1"));
}

TEST(Networks, RefusesInvalidBlocks) {
    // Covers a missing, empty, negative or too large prefix length (at most 32 for IPv4 and 128
    // for IPv6), trailing text after the number, and addresses that are absent, incomplete or
    // names.
    for (const std::string block : {"127.0.0.1", "127.0.0.0/33", "::1/129", "10.0.0.0/-1",
                                    "10.0.0.0/", "10.0.0.0/8x", "host/8", "/8", "10.0.0/8"}) {
        // The bad block follows a good one, which shows that a single invalid entry refuses the
        // whole list instead of being skipped.
        auto n = Networks::Parse({"127.0.0.0/8", block});
        ASSERT_FALSE(n) << block;
        // The message quotes the offending block as it was written, not the valid one before it.
        EXPECT_EQ(n.error().message, "invalid CIDR block \"" + block + "\"");
    }
}

}  // namespace
}  // namespace rowferry::http::auth
