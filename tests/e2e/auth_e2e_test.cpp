// The built binary with the authentication filter: the settings it refuses to
// start with, and its routes behind the filter.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kit/redis/redis.h"
#include "support/http.h"
#include "support/jwt.h"
#include "support/process.h"
#include "support/services.h"

namespace rowferry::testing {
namespace {

using Env = std::map<std::string, std::string>;

// The processes get this as AUTH.JWTKEY and MintToken signs with it, so a test token verifies only
// while both sides share this constant.
const std::string kKey = "auth-e2e-key-016";

TEST(AuthStartUp, RefusesSettingsItCannotEnforce) {
    const int port = FreePort();
    // Common to the three cases: the filter on and an HTTP port set. Each case adds settings that
    // leave one thing wrong.
    const Env base = {{"AUTH.MIDDLEWARE", "true"},
                      {"SERVICE.ENABLE", "true"},
                      {"SERVICE.HOST", "127.0.0.1"},
                      {"SERVICE.PORT", std::to_string(port)}};
    const Env redis = {{"REDIS.ENABLE", "true"},
                       {"REDIS.HOST", "127.0.0.1"},
                       {"REDIS.PORT", Service("REDIS_PORT")}};
    struct Case {
        std::string name;
        Env env;
        // The text as it stands inside msg="...", so quotes within it carry their backslash
        // already.
        std::string line;
    } cases[] = {
        {"empty key", redis, "认证过滤器无法启动: auth.middleware 为 true 时 auth.jwtKey 不能为空"},
        {"no redis",
         {{"AUTH.JWTKEY", kKey}},
         "认证过滤器无法启动: auth.middleware 为 true 时需要 redis.enable 为 true"},
        {"bad networks",
         {{"AUTH.JWTKEY", kKey}, {"AUTH.SERVICENETWORKS", "127.0.0.0/8 lan"}},
         R"(认证过滤器无法启动: auth.serviceNetworks invalid CIDR block \"lan\")"},
    };
    // Redis is set here too, so that the bad network block is the one thing wrong; without it this
    // case would also have the fault of "no redis".
    cases[2].env.insert(redis.begin(), redis.end());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        Env env = base;
        // insert keeps a key that is already there, so a case can add to the base settings but not
        // override them.
        env.insert(c.env.begin(), c.env.end());
        Process p({BinaryPath()}, dir.path(), env);
        auto status = p.Wait();
        // An empty status means the process did not exit, so this has to stop the test before the
        // dereference below.
        ASSERT_TRUE(status.has_value()) << "still running";
        EXPECT_EQ(*status, 1);
        // The closing quote is part of the search, so the message must end where the expected text
        // ends.
        EXPECT_NE(p.Stdout().find("level=fatal msg=\"" + c.line + "\""), std::string::npos)
            << p.Stdout() << p.Stderr();
    }
}

// The steps depend on their order: the listener is up, a request without a token is refused, a
// token whose user has no record is refused, then the record is written and the same token passes.
TEST(AuthFilter, GuardsTheServiceRoutes) {
    // The id is also the Redis key under which the user's record is written further down.
    const auto token = MintToken({"HS256", kKey, {{"id", "auth-e2e:super"}}});
    TempDir dir;
    const int port = FreePort();
    Process p({BinaryPath()}, dir.path(),
              {{"AUTH.MIDDLEWARE", "true"},
               {"AUTH.JWTKEY", kKey},
               {"REDIS.ENABLE", "true"},
               {"REDIS.HOST", "127.0.0.1"},
               {"REDIS.PORT", Service("REDIS_PORT")},
               {"SERVICE.ENABLE", "true"},
               {"SERVICE.HOST", "127.0.0.1"},
               {"SERVICE.PORT", std::to_string(port)}});
    httplib::Client client("127.0.0.1", port);
    // The documentation page needs no token; it also tells that the listener is up.
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    httplib::Result page = client.Get("/rowferry/swagger/index.html");
    // A Result is false while no answer came at all, so any HTTP status ends the loop; the status
    // is checked after it.
    while (!page && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        page = client.Get("/rowferry/swagger/index.html");
    }
    ASSERT_TRUE(page) << p.Stdout() << p.Stderr();
    EXPECT_EQ(page->status, 200);

    auto bare = client.Get("/rowferry/columns");
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->status, 401);
    EXPECT_EQ(nlohmann::json::parse(bare->body),
              nlohmann::json({{"auth", "no token present in request"}}));
    auto bareStatus = client.Get("/rowferry/status");
    ASSERT_TRUE(bareStatus);
    EXPECT_EQ(bareStatus->status, 401);

    // The user is missing until its record is written.
    auto missing = client.Get("/rowferry/columns?token=" + token);
    // The token verifies but Redis has no auth-e2e:super key yet, which gives 400 with the Redis
    // error instead of 401. The check must therefore stay ahead of the SET below.
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 400);
    EXPECT_EQ(nlohmann::json::parse(missing->body), nlohmann::json({{"auth", "redis: nil"}}));

    // A super user's request and a service call reach the handler, which
    // answers for itself (no "auth" member).
    kit::redis::Options options;
    options.addr = "127.0.0.1:" + Service("REDIS_PORT");
    kit::redis::SingleNode store(options);
    // Written straight to the Redis the process uses. The key expires after 600 seconds, so it
    // does not stay in a shared server.
    auto written = store.Do({"SET", "auth-e2e:super", R"({"isSuper":true})", "EX", "600"});
    ASSERT_TRUE(written) << written.error().message;
    // Three ways past the filter: the token in the query, the token as a bearer header, and no
    // token but a Request-Type header of "service". The last entry repeats the bearer header on
    // the second route.
    for (const auto& [path, headers] : std::vector<std::pair<std::string, httplib::Headers>>{
             {"/rowferry/columns?token=" + token, {}},
             {"/rowferry/columns", {{"Authorization", "Bearer " + token}}},
             {"/rowferry/columns", {{"Request-Type", "service"}}},
             {"/rowferry/status", {{"Authorization", "Bearer " + token}}}}) {
        auto res = client.Get(path, headers);
        ASSERT_TRUE(res) << path;
        // With exceptions off, a body that is not JSON becomes a discarded value, which is not an
        // object, so a plain text answer counts as the handler's own.
        auto body = nlohmann::json::parse(res->body, nullptr, false);
        EXPECT_FALSE(body.is_object() && body.contains("auth")) << path << ": " << res->body;
        EXPECT_NE(res->status, 401);
    }
    p.Signal(SIGTERM);
    // Wait gives an optional, so a process that is still running fails this comparison as well as
    // one with another exit code.
    EXPECT_EQ(p.Wait(), 0);
}

TEST(AuthStartUp, WarnsWhenTheHTTPInterfaceRunsWithoutTheTokenCheck) {
    const std::string warning =
        "level=warning msg=\"the HTTP interface is enabled without the token check "
        "(auth.middleware is false): anyone who reaches it can reload the records and run "
        "/columns and /debug\"";
    struct Case {
        const char* what;
        std::map<std::string, std::string> env;
        bool warned;
    } cases[] = {
        {"open", {{"SERVICE.ENABLE", "true"}}, true},
        {"checked",
         {{"SERVICE.ENABLE", "true"},
          {"AUTH.MIDDLEWARE", "true"},
          {"AUTH.JWTKEY", kKey},
          {"REDIS.ENABLE", "true"},
          {"REDIS.HOST", "127.0.0.1"},
          {"REDIS.PORT", Service("REDIS_PORT")}},
         false},
        {"no HTTP interface", {{"SERVICE.PPROFENABLE", "true"}}, false},
    };
    // Not const, because the ports chosen for this round are written into the case's own settings.
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const int port = FreePort(), pprof = FreePort();
        c.env["SERVICE.HOST"] = "127.0.0.1";
        c.env["SERVICE.PORT"] = std::to_string(port);
        c.env["SERVICE.PPROFPORT"] = std::to_string(pprof);
        Process p({BinaryPath()}, dir.path(), c.env);
        // Up once a listener answers; the line comes before either listens.
        const bool http = c.env.count("SERVICE.ENABLE") > 0;
        ASSERT_TRUE(GetWhenUp("127.0.0.1", http ? port : pprof,
                              http ? "/rowferry/swagger/doc.json" : "/metrics"))
            << p.Stdout() << p.Stderr();
        // Said at start whatever log.level says (the default shows errors alone).
        EXPECT_EQ(p.Stderr().find(warning) != std::string::npos, c.warned) << p.Stderr();
        p.Signal(SIGTERM);
        EXPECT_EQ(p.Wait(), 0);
    }
}

}  // namespace
}  // namespace rowferry::testing
