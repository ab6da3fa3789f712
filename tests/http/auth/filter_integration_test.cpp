// The authentication filter as NewApp installs it, over HTTP on a loopback
// port, with user records in the local Redis single node and in the
// three-node cluster, and tokens minted by PyJWT.
#include <httplib.h>

#include <atomic>
#include <map>
#include <memory>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/app.h"
#include "http/server/server.h"
#include "kit/redis/redis.h"
#include "support/config.h"
#include "support/http.h"
#include "support/jwt.h"
#include "support/services.h"

namespace rowferry::app {
namespace {

using nlohmann::json;
using testing::SetConfig;

// Same length as kWrongKey, so the wrong-key tokens fail on the key's content and not on its size.
const std::string kKey = "auth-test-key-16";
const std::string kWrongKey = "another-key-0016";

// User records by user id.
const std::map<std::string, std::string> kUsers = {
    {"auth-test:super", R"({"isSuper":true})"},
    {"auth-test:reader", R"({"isSuper":false,"isShare":false,"permissions":["columns.view"]})"},
    {"auth-test:editor", R"({"isSuper":false,"isShare":false,"permissions":["columns.edit"]})"},
    {"auth-test:sharer", R"({"isSuper":false,"isShare":true,"permissions":[]})"},
    {"auth-test:all",
     R"({"isSuper":false,"isShare":false,"permissions":["configDb.view","configDb.edit",
        "columns.view","reload.edit","debug.add","dashboard.edit","node.view","data.view",
        "report.view","warning.edit","auth.delete",""]})"},
    {"auth-test:specials",
     R"({"isSuper":false,"isShare":false,"permissions":["data.delete","report.view",
        "warning.view","node.edit","dashboard.view"]})"},
    {"auth-test:empty", R"({"isSuper":false,"isShare":false,"permissions":[""]})"},
    {"auth-test:badjson", R"({"isSuper":true)"},
    {"auth-test:nosuper", R"({"isShare":true,"permissions":[]})"},
    {"auth-test:textsuper", R"({"isSuper":"true"})"},
    {"auth-test:noshare", R"({"isSuper":false,"permissions":["columns.view"]})"},
    {"auth-test:nolist", R"({"isSuper":false,"isShare":false,"permissions":"columns.view"})"},
    {"auth-test:badperm", R"({"isSuper":false,"isShare":false,"permissions":[7,"columns.view"]})"},
    {"auth-test:array", R"([1,2])"},
};

// Tokens by name, minted once for the suite.
std::map<std::string, std::string>& Tokens() {
    // Built on first use and handed out by reference: MintAll() writes through it and T() reads.
    static std::map<std::string, std::string> tokens;
    return tokens;
}

// A misspelt name throws. Indexing the map would instead insert an empty token, and the case would
// quietly test a request with no usable token.
std::string T(const std::string& name) {
    auto it = Tokens().find(name);
    if (it == Tokens().end()) throw std::runtime_error("no token " + name);
    return it->second;
}

// Collects every token description first and mints them with a single call. Once the map is filled
// a further call returns at once, so the tokens must not depend on the store under test.
void MintAll() {
    if (!Tokens().empty()) return;
    // Both times are relative to now. `hour` serves as an expiry that still holds and, in "early",
    // as a start not yet reached; `past` lies a minute back and makes a token expired.
    const int64_t hour = testing::UnixNow(3600), past = testing::UnixNow(-60);
    std::vector<std::pair<std::string, testing::TokenSpec>> specs;
    for (const auto& [id, record] : kUsers) {
        // The token's name is the part after the colon, while the claim keeps the whole id, which
        // is also the Redis key: "auth-test:reader" is minted under "reader".
        specs.push_back(
            {id.substr(id.find(':') + 1), {"HS256", kKey, {{"id", id}, {"exp", hour}}}});
    }
    // No record is ever written for this id, so the signature passes and the lookup finds nothing.
    specs.push_back({"ghost", {"HS256", kKey, {{"id", "auth-test:ghost"}}}});
    // SetUp() stores this id as a Redis hash rather than a string, which makes the read fail with
    // WRONGTYPE.
    specs.push_back({"hash", {"HS256", kKey, {{"id", "auth-test:hash"}}}});
    specs.push_back({"noid", {"HS256", kKey, {{"exp", hour}}}});
    // Signed with the same key as the HS256 tokens, so only the algorithm differs. Both this and
    // HS512 are expected to pass.
    specs.push_back({"hs384", {"HS384", kKey, {{"id", "auth-test:super"}}}});
    specs.push_back({"hs512", {"HS512", kKey, {{"id", "auth-test:super"}}}});
    // These two name the super user, so a filter that skipped the algorithm check would let them
    // through and the case would fail.
    specs.push_back({"rs256", {"RS256", "", {{"id", "auth-test:super"}}}});
    specs.push_back({"none", {"none", "", {{"id", "auth-test:super"}}}});
    specs.push_back({"badsig", {"HS256", kWrongKey, {{"id", "auth-test:super"}}}});
    specs.push_back({"expired", {"HS256", kKey, {{"id", "auth-test:super"}, {"exp", past}}}});
    // Has two faults at once. The expected answer, "signature is invalid", shows that the
    // signature is judged before the expiry.
    specs.push_back(
        {"expired-badsig", {"HS256", kWrongKey, {{"id", "auth-test:super"}, {"exp", past}}}});
    specs.push_back({"early", {"HS256", kKey, {{"id", "auth-test:super"}, {"nbf", hour}}}});
    std::vector<testing::TokenSpec> list;
    // MintTokens() gets the descriptions without their names, so the results are matched to names
    // by position below. `specs` must not be reordered between the two loops.
    for (const auto& s : specs) list.push_back(s.second);
    const auto minted = testing::MintTokens(list);
    for (size_t i = 0; i < specs.size(); ++i) Tokens()[specs[i].first] = minted[i];
}

enum class Store { Single, Cluster };

// GoogleTest finds this by argument-dependent lookup and uses it to show the parameter in its
// output, so it has to stay in the namespace of Store.
void PrintTo(Store store, std::ostream* os) {
    *os << (store == Store::Single ? "single node" : "cluster");
}

std::string Loopback(const std::string& port) {
    return "127.0.0.1:" + port;
}

// Must run before NewApp(), which builds the application from these settings.
void ConfigureRedis(Store store) {
    SetConfig("redis.enable", "true");
    SetConfig("redis.host", "127.0.0.1");
    if (store == Store::Single) {
        SetConfig("redis.cluster", "false");
        SetConfig("redis.port", testing::Service("REDIS_PORT"));
        // Only the single node gets a database number; a Redis Cluster works with database 0
        // alone.
        SetConfig("redis.db", "5");
        return;
    }
    // The at() calls below throw when fewer than three ports are configured, so an incomplete
    // cluster setup stops the test instead of running on fewer nodes.
    const auto ports = testing::ServiceList("REDIS_CLUSTER_PORTS");
    SetConfig("redis.cluster", "true");
    SetConfig("redis.port", ports.at(0));
    // The nodes are given as one string of host:port pairs separated by blanks.
    SetConfig("redis.clusterNode",
              Loopback(ports.at(0)) + " " + Loopback(ports.at(1)) + " " + Loopback(ports.at(2)));
}

// What a request should get: the handler's answer, or a refusal.
struct Want {
    int status;
    std::string key;  // envelope member; empty: the request passed
    // Compared as a whole with the envelope's value, so a changed word or added detail in an
    // answer fails the case.
    std::string message;
};
const Want kPassed{200, "", ""};
// Describes a refusal by the filter itself: Refused(401, "Token is expired") expects the body
// {"auth":"Token is expired"} and no other member.
Want Refused(int status, std::string message) {
    return {status, "auth", std::move(message)};
}
// Records that are valid JSON but have the wrong shape are answered under "_other", not "auth",
// and without saying which field was wrong.
const Want kBadRequest{400, "_other", "Bad Request"};

struct Case {
    // Used only in failure traces, so several cases may share a name; the trace adds the method
    // and path to tell them apart.
    std::string name;
    std::string method;
    // May carry a query string, as the cases with a token parameter do.
    std::string path;
    httplib::Headers headers;
    Want want;
};

// The JSON parser's text for `text`.
std::string ParserText(const std::string& text) {
    // Takes the expected message from the parser itself, so the test doesn't depend on the wording
    // of the JSON library's errors.
    try {
        auto parsed = json::parse(text);
        // This exception isn't a parse_error, so the handler below lets it through and a record
        // that became valid JSON by mistake fails the test.
        throw std::runtime_error("valid JSON: " + parsed.dump());
    } catch (const json::parse_error& e) {
        return e.what();
    }
}

httplib::Headers Bearer(const std::string& token) {
    return {{"Authorization", "Bearer " + token}};
}

// Each test runs once per Store value, on a fresh fixture with its own application, server and
// call counter. The minted tokens are shared by all of them, while the user records are written
// again before each test.
class AuthFilter : public ::testing::TestWithParam<Store> {
  protected:
    static void SetUpTestSuite() { MintAll(); }

    void SetUp() override {
        // All settings come before Start(), because the application is made there. The Redis
        // client is fetched only afterwards.
        ConfigureRedis(GetParam());
        SetConfig("auth.middleware", "true");
        SetConfig("auth.jwtKey", kKey);
        // The tests connect over loopback, so these networks make the test client count as a
        // service caller.
        Start("127.0.0.0/8 ::1/128");
        auto* store = kit::redis::Current();
        // A fatal failure here or below also keeps the test body from running, so no case is
        // judged against missing records.
        ASSERT_NE(store, nullptr);
        // Records expire by themselves, so tests running side by side never
        // remove each other's records.
        for (const auto& [id, record] : kUsers) {
            auto r = store->Do({"SET", id, record, "EX", "600"});
            ASSERT_TRUE(r) << r.error().message;
        }
        // Clears the key first, since HSET fails on a key that holds another type and would
        // otherwise keep old fields.
        ASSERT_TRUE(store->Do({"DEL", "auth-test:hash"}));
        ASSERT_TRUE(store->Do({"HSET", "auth-test:hash", "isSuper", "true"}));
        // The HSET above sets no lifetime, so the expiry needs a command of its own.
        ASSERT_TRUE(store->Do({"EXPIRE", "auth-test:hash", "600"}));
    }

    // The server stops first, because its requests use the Redis client. The client state is
    // global to the process and must be cleared, or the next test, perhaps on the other store,
    // would start with the connection of this one.
    void TearDown() override {
        Stop();
        kit::redis::Close();
        kit::redis::Client.reset();
        kit::redis::ClusterClient.reset();
        kit::redis::Clustered = false;
    }

    // Makes the application with `networks` as the service networks and
    // serves it; every request that passes the filter is answered "passed".
    void Start(const std::string& networks) {
        // Has to be set before NewApp(). A test that wants other networks therefore calls Stop()
        // and then Start() again.
        SetConfig("auth.serviceNetworks", networks);
        app_ = NewApp();
        // The handler captures the fixture. TearDown() ends the serving while the fixture is still
        // whole; calls_ is declared last and would otherwise be destroyed before the server.
        app_->GetServer().Add("*", "/*", [this](http::server::Context& c) -> http::server::Err {
            ++calls_;
            c.String(200, "passed");
            return nullptr;
        });
        serving_ = std::make_unique<testing::Serving>(app_->GetServer());
    }
    // The reverse of Start(): serving_ was made from the server that app_ owns, so it has to go
    // first.
    void Stop() {
        serving_.reset();
        app_.reset();
    }

    // Sends one request and compares status, body and whether the handler ran. A failed ASSERT
    // leaves only this function, so the caller's loop goes on with the next case. It must not run
    // in parallel with other requests, because it compares calls_ before and after.
    void Check(const Case& c) {
        SCOPED_TRACE(c.name + ": " + c.method + " " + c.path);
        httplib::Request req;
        req.method = c.method;
        req.path = c.path;
        req.headers = c.headers;
        auto client = serving_->Client();
        const int before = calls_.load();
        auto res = client.send(req);
        // An empty result means that no HTTP answer arrived at all, which is reported apart from a
        // wrong status.
        ASSERT_TRUE(res) << httplib::to_string(res.error());
        EXPECT_EQ(res->status, c.want.status) << res->body;
        if (c.want.key.empty()) {
            EXPECT_EQ(res->body, "passed");
            // Exactly one more call: the request reached the handler and was not handled twice.
            EXPECT_EQ(calls_.load(), before + 1);
            return;
        }
        EXPECT_EQ(calls_.load(), before) << "the handler ran after a refusal";
        // With exceptions turned off, a body that isn't JSON gives a discarded value. That is not
        // an object, so the next check fails and prints the raw body.
        auto body = json::parse(res->body, nullptr, false);
        ASSERT_TRUE(body.is_object()) << res->body;
        ASSERT_EQ(body.size(), 1u) << res->body;
        // Checked before the member is read, since operator[] on a non-const object would insert a
        // null for a missing key.
        ASSERT_TRUE(body.contains(c.want.key)) << res->body;
        EXPECT_EQ(body[c.want.key], c.want.message);
    }

    std::unique_ptr<App> app_;
    std::unique_ptr<testing::Serving> serving_;
    // Atomic because the server's threads raise it while the test thread reads it.
    std::atomic<int> calls_{0};
};

// Walks through the filter's decisions: permissions, token form, token source, user record, path
// rules and public paths. GET /rowferry/columns asks for "columns.view", which "reader" holds and
// "editor" doesn't, so the first passes and the second gets 403. Token faults give 401, record
// faults 400 and missing permissions 403.
TEST_P(AuthFilter, TokensAndAnswers) {
    // Some rows depend on details of the records. "all" holds both configDb permissions and is
    // still refused there, while the super user passes. changeToken opens for users whose list
    // contains the empty permission "", as "empty" and "all" do. For "specials", POST /core/card
    // maps to "node.edit", which it holds, but POST /core/status maps to "node.add", which it
    // lacks. GET /core/report/all is refused despite "report.view", because "report+all" has no
    // row in the special table.
    const Case cases[] = {
        // Permission present or not.
        {"permission held", "GET", "/rowferry/columns", Bearer(T("reader")), kPassed},
        {"other permission only", "GET", "/rowferry/columns", Bearer(T("editor")),
         Refused(403, "无对应权限")},
        {"super user", "DELETE", "/core/node/7", Bearer(T("super")), kPassed},
        {"sharing user reads", "GET", "/rowferry/columns", Bearer(T("sharer")), kPassed},
        {"sharing user writes", "PUT", "/rowferry/reload", Bearer(T("sharer")),
         Refused(403, "无对应权限")},
        {"own routes", "PUT", "/rowferry/reload", Bearer(T("all")), kPassed},
        {"own routes", "POST", "/rowferry/debug", Bearer(T("all")), kPassed},
        // The token's form and signature.
        {"no token", "GET", "/rowferry/columns", {}, Refused(401, "no token present in request")},
        {"empty header",
         "GET",
         "/rowferry/columns",
         {{"Authorization", ""}},
         Refused(401, "no token present in request")},
        {"lower-case bearer",
         "GET",
         "/rowferry/columns",
         {{"Authorization", "bearer " + T("reader")}},
         kPassed},
        {"no bearer", "GET", "/rowferry/columns", {{"Authorization", T("reader")}}, kPassed},
        {"HS384", "GET", "/core/node/list", Bearer(T("hs384")), kPassed},
        {"HS512", "GET", "/core/node/list", Bearer(T("hs512")), kPassed},
        {"malformed", "GET", "/rowferry/columns", Bearer("abc"),
         Refused(401, "token contains an invalid number of segments")},
        {"RS256", "GET", "/rowferry/columns", Bearer(T("rs256")),
         Refused(401, "token method error:RS256")},
        {"none", "GET", "/rowferry/columns", Bearer(T("none")),
         Refused(401, "token method error:none")},
        {"wrong key", "GET", "/rowferry/columns", Bearer(T("badsig")),
         Refused(401, "signature is invalid")},
        {"expired", "GET", "/rowferry/columns", Bearer(T("expired")),
         Refused(401, "Token is expired")},
        {"expired, wrong key", "GET", "/rowferry/columns", Bearer(T("expired-badsig")),
         Refused(401, "signature is invalid")},
        {"not yet valid", "GET", "/rowferry/columns", Bearer(T("early")),
         Refused(401, "Token is not valid yet")},
        // The parameter wins over the header.
        {"parameter wins", "GET", "/rowferry/columns?token=" + T("reader"), Bearer(T("expired")),
         kPassed},
        {"parameter wins", "GET", "/rowferry/columns?token=" + T("expired"), Bearer(T("reader")),
         Refused(401, "Token is expired")},
        {"empty parameter", "GET", "/rowferry/columns?token=", Bearer(T("reader")), kPassed},
        // User records.
        {"missing user", "GET", "/rowferry/columns", Bearer(T("ghost")),
         Refused(400, "redis: nil")},
        {"no id claim", "GET", "/rowferry/columns", Bearer(T("noid")), Refused(400, "redis: nil")},
        {"record of another kind", "GET", "/rowferry/columns", Bearer(T("hash")),
         Refused(400, "WRONGTYPE Operation against a key holding the wrong kind of value")},
        {"record not JSON", "GET", "/rowferry/columns", Bearer(T("badjson")),
         Refused(400, ParserText(kUsers.at("auth-test:badjson")))},
        {"malformed records", "GET", "/rowferry/columns", Bearer(T("nosuper")), kBadRequest},
        {"malformed records", "GET", "/rowferry/columns", Bearer(T("textsuper")), kBadRequest},
        {"malformed records", "PUT", "/rowferry/columns", Bearer(T("noshare")), kBadRequest},
        {"malformed records", "GET", "/rowferry/columns", Bearer(T("nolist")), kBadRequest},
        {"malformed records", "GET", "/rowferry/columns", Bearer(T("badperm")), kBadRequest},
        {"malformed records", "GET", "/rowferry/columns", Bearer(T("array")), kBadRequest},
        // Paths.
        {"short path", "GET", "/core", Bearer(T("all")), Refused(400, "权限验证,URI无效")},
        {"configDb", "GET", "/core/configDb/", Bearer(T("all")), Refused(403, "无对应权限")},
        {"configDb", "GET", "/core/configDb/list", Bearer(T("all")), Refused(403, "无对应权限")},
        {"configDb, super user", "GET", "/core/configDb/list", Bearer(T("super")), kPassed},
        {"changeToken", "DELETE", "/core/auth/changeToken", Bearer(T("reader")),
         Refused(403, "无对应权限")},
        {"changeToken, empty permission", "DELETE", "/core/auth/changeToken", Bearer(T("empty")),
         kPassed},
        {"changeToken", "PUT", "/core/auth/changeToken", Bearer(T("all")), kPassed},
        {"special by method", "DELETE", "/core/data/x", Bearer(T("specials")), kPassed},
        {"special by method", "PUT", "/core/data/x", Bearer(T("specials")),
         Refused(403, "无对应权限")},
        {"special, two segments", "POST", "/core/card", Bearer(T("specials")), kPassed},
        {"special, two segments", "POST", "/core/status", Bearer(T("specials")),
         Refused(403, "无对应权限")},
        {"special by segment", "POST", "/core/report/query", Bearer(T("specials")), kPassed},
        {"special by segment", "POST", "/core/warning/stats", Bearer(T("specials")), kPassed},
        {"special by segment", "POST", "/core/warning/batch", Bearer(T("specials")),
         Refused(403, "无对应权限")},
        {"special without row", "GET", "/core/report/all", Bearer(T("specials")),
         Refused(403, "无对应权限")},
        {"dashboard resource", "GET", "/core/svg/1", Bearer(T("specials")), kPassed},
        // Without a token.
        {"swagger page", "GET", "/rowferry/swagger/index.html", {}, kPassed},
        {"swagger document", "GET", "/rowferry/swagger/doc.json", {}, kPassed},
        {"swagger folder",
         "GET",
         "/rowferry/swagger/",
         {},
         Refused(401, "no token present in request")},
        {"file rule", "GET", "/static/app.JS", {}, kPassed},
        {"file rule", "GET", "/static/logo.Png", {}, kPassed},
        {"file rule", "GET", "/core/sitemap", {}, Refused(401, "no token present in request")},
        {"public path", "POST", "/core/auth/login", {}, kPassed},
        {"public prefix", "GET", "/core/ws/live", {}, kPassed},
        {"driver configuration", "GET", "/driver/driver/modbus/config", {}, kPassed},
        // A bad token on a public path changes nothing.
        {"public path", "GET", "/core/time", Bearer("abc"), kPassed},
    };
    for (const auto& c : cases) Check(c);
}

// The header replaces the token only when it occurs once with the exact value "service". The
// header's name may be in any case, but the value "Service" doesn't count, nor does the header
// sent twice; both then fall back to the token check and get 401.
TEST_P(AuthFilter, ServiceHeaderFromLoopback) {
    const Case cases[] = {
        {"service call", "PUT", "/rowferry/reload", {{"Request-Type", "service"}}, kPassed},
        {"service call, any case of the name",
         "DELETE",
         "/core/node/1",
         {{"request-type", "service"}},
         kPassed},
        {"service call, bad token",
         "GET",
         "/rowferry/columns",
         {{"Request-Type", "service"}, {"Authorization", "abc"}},
         kPassed},
        {"other value",
         "PUT",
         "/rowferry/reload",
         {{"Request-Type", "Service"}},
         Refused(401, "no token present in request")},
        {"two headers",
         "PUT",
         "/rowferry/reload",
         {{"Request-Type", "service"}, {"Request-Type", "service"}},
         Refused(401, "no token present in request")},
    };
    for (const auto& c : cases) Check(c);
}

TEST_P(AuthFilter, ServiceHeaderFromOutsideTheServiceNetworks) {
    // Restarts with networks that don't contain loopback. The records written by SetUp() are in
    // Redis and outlive the restart.
    Stop();
    Start("10.0.0.0/8 fd00::/8");
    // From outside, the header is ignored rather than punished: without a token the request gets
    // 401, and with a valid one it passes like an ordinary request.
    const Case cases[] = {
        {"service call from outside",
         "PUT",
         "/rowferry/reload",
         {{"Request-Type", "service"}},
         Refused(401, "no token present in request")},
        {"with a token",
         "GET",
         "/rowferry/columns",
         {{"Request-Type", "service"}, {"Authorization", "Bearer " + T("reader")}},
         kPassed},
    };
    for (const auto& c : cases) Check(c);
}

TEST_P(AuthFilter, PermissionChangesTakeEffectAtOnce) {
    // Both cases send the same token, method and path, so only the stored record can change the
    // answer.
    const Case allowed{"after the grant", "PUT", "/rowferry/reload", Bearer(T("editor")), kPassed};
    const Case refused{"before the grant", "PUT", "/rowferry/reload", Bearer(T("editor")),
                       Refused(403, "无对应权限")};
    // The refusal has to come first. It makes the filter read the old record, so a copy kept from
    // that read would make the second check fail.
    Check(refused);
    auto* store = kit::redis::Current();
    // Replaces the whole record. The next test's SetUp() writes the original one back.
    ASSERT_TRUE(store->Do({"SET", "auth-test:editor",
                           R"({"isSuper":false,"isShare":false,"permissions":["reload.edit"]})",
                           "EX", "600"}));
    Check(allowed);
}

// Even threads use a token that passes and odd ones a token that is refused, so state shared
// between requests would show up as a swapped answer. Four threads of 25 requests on each side
// give 100 passes and 100 refusals.
TEST_P(AuthFilter, ConcurrentRequestsGetTheirOwnAnswers) {
    std::atomic<int> passed{0}, refused{0}, wrong{0};
    {
        // The inner block matters: the jthread destructors join at its end, so the counters are
        // final before they are compared.
        std::vector<std::jthread> threads;
        for (int t = 0; t < 8; ++t) {
            // `t` is captured by copy because the loop changes it while the threads run; the
            // counters are captured by reference and outlive the block.
            threads.emplace_back([&, t] {
                auto client = serving_->Client();
                const auto headers = Bearer(T(t % 2 == 0 ? "reader" : "editor"));
                for (int i = 0; i < 25; ++i) {
                    auto res = client.Get("/rowferry/columns", headers);
                    if (res && t % 2 == 0 && res->status == 200) {
                        ++passed;
                    } else if (res && t % 2 == 1 && res->status == 403) {
                        ++refused;
                    } else {
                        // Also counts requests without any answer, so a broken connection can't go
                        // unnoticed.
                        ++wrong;
                    }
                }
            });
        }
    }
    EXPECT_EQ(passed.load(), 100);
    EXPECT_EQ(refused.load(), 100);
    EXPECT_EQ(wrong.load(), 0);
    // Matches the passes exactly, so no refused request reached the handler.
    EXPECT_EQ(calls_.load(), 100);
}

// Sends no token to a path that answers 401 without one. The status 204 and the untouched counter
// show that the request is answered before both the filter and the catch-all handler.
TEST_P(AuthFilter, PreflightNeverMeetsTheFilter) {
    httplib::Request req;
    req.method = "OPTIONS";
    req.path = "/rowferry/columns";
    // Sent directly, because Check() knows only a passed request or a refusal with a JSON body.
    auto res = serving_->Client().send(req);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 204);
    EXPECT_EQ(res->body, "");
    EXPECT_EQ(calls_.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(Redis, AuthFilter, ::testing::Values(Store::Single, Store::Cluster),
                         [](const auto& info) {
                             // Test names can't contain blanks, so the text from PrintTo(),
                             // "single node", wouldn't do here.
                             return info.param == Store::Single ? "Single" : "Cluster";
                         });

}  // namespace
}  // namespace rowferry::app
