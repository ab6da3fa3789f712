// The platform simulator's own behaviour: tests of other parts rely on it.

#include <gtest/gtest.h>
#include <httplib.h>

#include "support/platform_sim.h"

namespace rowferry::testing {
namespace {

using Json = nlohmann::json;

// GoogleTest builds a new fixture object for each test, so each one gets its own simulator process
// with a fresh store, token count and request log. What one test changes cannot reach the next.
class PlatformSimTest : public ::testing::Test {
  protected:
    // Status and body of one request.
    std::pair<int, std::string> Call(const std::string& method, const std::string& target,
                                     const std::string& body = "",
                                     const httplib::Headers& headers = {}) {
        httplib::Client client("127.0.0.1", sim.Port());
        auto r = method == "GET"      ? client.Get(target, headers)
                 : method == "DELETE" ? client.Delete(target, headers)
                 : method == "PUT"    ? client.Put(target, headers, body, "application/json")
                 : method == "PATCH"  ? client.Patch(target, headers, body, "application/json")
                                      : client.Post(target, headers, body, "application/json");
        // Status 0 means that no response came, which no HTTP status can be mistaken for.
        if (!r) return {0, ""};
        return {r->status, r->body};
    }

    // In these nested braces a list of name and value pairs becomes an object, and other lists
    // become arrays: "core/model" holds an array with one object, "latest" an array with two.
    PlatformSim sim{{{"appKey", "k"},
                     {"appSecret", "s"},
                     {"resources", {{"core/model", {{{"id", "a/b"}, {"name", "m"}}}}}},
                     {"latest",
                      {{{"uid", "u1"}, {"tagId", "t1"}, {"value", 1}},
                       {{"uid", "u2"}, {"tagId", "t1"}, {"value", 2}}}}}};
};

TEST_F(PlatformSimTest, TokensAreCheckedCountedAndRequiredOnDemand) {
    EXPECT_EQ(Call("GET", "/core/auth/token?appkey=k&appsecret=x").first, 401);
    // The first token is number 1 although a refused request came before it, so refusals are not
    // counted.
    EXPECT_EQ(Call("GET", "/core/auth/token?appkey=k&appsecret=s").second,
              R"({"expires":36000000000000,"token":"token-1"})");
    // The patch leaves the key, the secret and the running count alone: the same login still works
    // and gets token-2.
    sim.PatchFixture({{"requireToken", true}, {"token", {{"expires", 0}}}});
    EXPECT_EQ(Call("GET", "/core/auth/token?appkey=k&appsecret=s").second,
              R"({"expires":0,"token":"token-2"})");
    EXPECT_EQ(Call("GET", "/core/model").first, 401);
    // The header carries the bare token, without a scheme word before it.
    EXPECT_EQ(Call("GET", "/core/model", "", {{"Authorization", "token-2"}}).first, 200);
}

TEST_F(PlatformSimTest, StoreServesTheResourcePaths) {
    // The id itself contains a slash, so the store has to take all that follows "core/model/" as
    // the id.
    EXPECT_EQ(Call("GET", "/core/model/a/b").second, R"({"id":"a/b","name":"m"})");
    auto [status, added] = Call("POST", "/core/model", R"({"name":"n","modelId":"x"})");
    EXPECT_EQ(status, 200);
    std::string id = Json::parse(added)["id"];
    // PATCH merges: name changes and modelId stays. PUT further down replaces, leaving only the id
    // and z. Both sides are compared as text, which works because nlohmann::json sorts object keys
    // by default.
    EXPECT_EQ(Call("PATCH", "/core/model/" + id, R"({"name":"o"})").second,
              Json({{"id", id}, {"name", "o"}, {"modelId", "x"}}).dump());
    // The query decodes to {"query"-style JSON} with the filter {"modelId":"x"}; the fixture's own
    // a/b has no modelId and is left out.
    EXPECT_EQ(
        Call("GET", "/core/model?query=%7B%22filter%22%3A%7B%22modelId%22%3A%22x%22%7D%7D").second,
        Json::array({{{"id", id}, {"name", "o"}, {"modelId", "x"}}}).dump());
    EXPECT_EQ(Call("PUT", "/core/model/" + id, R"({"z":1})").second,
              Json({{"id", id}, {"z", 1}}).dump());
    EXPECT_EQ(Call("DELETE", "/core/model/" + id).first, 200);
    EXPECT_EQ(Call("GET", "/core/model/" + id).first, 404);
    // Only a/b is left after the delete above, so clearing the whole resource counts 1.
    EXPECT_EQ(Call("DELETE", "/core/model").second, R"({"deleted":1})");
    EXPECT_EQ(Call("GET", "/nowhere").first, 404);
}

TEST_F(PlatformSimTest, LatestValuesFollowTheQueryOrder) {
    // The JSON has quotes and braces, which must be percent-encoded in a URL. The order asked for,
    // u2, u9, u1, differs from the stored order u1, u2, and u9 does not exist.
    std::string query = httplib::detail::encode_query_param(
        R"([{"uid":"u2","tagId":"t1"},{"uid":"u9","tagId":"t1"},{"uid":"u1","tagId":"t1"}])");
    auto [status, body] = Call("GET", "/core/data/latest?query=" + query);
    EXPECT_EQ(status, 200);
    auto list = Json::parse(body);
    // An unknown pair is skipped without a placeholder, so three entries asked for give two.
    // ASSERT ends the test here on another size, before the list is indexed.
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]["uid"], "u2");
    EXPECT_EQ(list[1]["uid"], "u1");
}

TEST_F(PlatformSimTest, FixtureAndRequestLogAreControlled) {
    Call("POST", "/core/ext/t/many", R"([{"a":1}])", {{"X-Test", "1"}});
    auto requests = sim.Requests();
    // A count of 1 also shows that reading the log through the control route is not itself
    // recorded.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["method"], "POST");
    EXPECT_EQ(requests[0]["path"], "/core/ext/t/many");
    EXPECT_EQ(requests[0]["headers"]["X-Test"], "1");
    EXPECT_EQ(requests[0]["body"], R"([{"a":1}])");
    sim.ClearRequests();
    EXPECT_TRUE(sim.Requests().empty());

    sim.SetFixture({{"routes", {{{"path", "/core/x"}, {"status", 418}, {"body", "teapot"}}}}});
    // Checks that odd fixture values do no harm: a null "latest" is served as an empty list, and a
    // "token" that is a string instead of an object still lets the token request end with 200.
    sim.PatchFixture({{"latest", nullptr}, {"token", "broken"}});
    EXPECT_EQ(Call("GET", "/core/data/latest").second, "[]");
    EXPECT_EQ(Call("GET", "/core/auth/token?appkey=&appsecret=").first, 200);
    EXPECT_EQ(Call("GET", "/core/x"), std::make_pair(418, std::string("teapot")));
    EXPECT_EQ(Call("GET", "/core/model/a/b").first, 404);  // the store was replaced
}

}  // namespace
}  // namespace rowferry::testing
