// The API description document and the documentation handler, served as the
// process entry registers them: before the group's gzip layer.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "http/docs/docs.h"
#include "http/errors/errors.h"
#include "support/http.h"

using namespace rowferry;

using rowferry::testing::Serving;

namespace {

// Sets the routes up without listening. A test that needs HTTP creates a Serving on `server`; the
// one that checks ReadDoc does without.
class Docs : public ::testing::Test {
  protected:
    // The order counts: the documentation route joins the group before Gzip does. The tests ask
    // for gzip and expect no Content-Encoding, which guards this order.
    Docs() {
        server.Use(http::server::CORS());
        server.Use(http::server::Recover());
        server.SetErrorHandler(rowferry::http::errors::HTTPErrorHandler);
        auto group = server.NewGroup("/rowferry");
        group.GET("/swagger/*", rowferry::http::docs::WrapHandler());
        group.Use(http::server::Gzip(5));
    }
    http::server::Server server;
};

TEST_F(Docs, DocJsonDescribesTheFourOperations) {
    Serving serving(server);
    auto res = serving.Client().Get("/rowferry/swagger/doc.json", {{"Accept-Encoding", "gzip"}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_FALSE(res->has_header("Content-Encoding"));
    // The document is JSON but is sent as plain text, so the body is parsed without regard to its
    // type.
    EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain; charset=utf-8");
    auto doc = nlohmann::json::parse(res->body);
    EXPECT_EQ(doc["swagger"], "2.0");
    EXPECT_EQ(doc["basePath"], "/rowferry");
    // With no schemes set the field is an empty array, not null or absent.
    EXPECT_EQ(doc["schemes"], nlohmann::json::array());
    EXPECT_EQ(doc["host"], "");
    EXPECT_EQ(doc["info"]["title"], "rowferry服务");
    EXPECT_EQ(doc["info"]["description"], "rowferry服务接口文档");
    EXPECT_EQ(doc["info"]["version"], "");
    std::vector<std::string> paths;
    // nlohmann::json keeps object keys sorted, so the expected list is alphabetical whatever order
    // the document uses.
    for (auto& [path, ops] : doc["paths"].items()) paths.push_back(path);
    EXPECT_EQ(paths, (std::vector<std::string>{"/columns", "/debug", "/reload", "/status"}));
    EXPECT_EQ(doc["paths"]["/columns"]["get"]["parameters"].size(), 7u);
    EXPECT_EQ(doc["paths"]["/debug"]["post"]["parameters"][0]["schema"]["$ref"],
              "#/definitions/model.Gateway");
    EXPECT_EQ(doc["paths"]["/reload"]["put"]["summary"], "重载配置");
    EXPECT_EQ(doc["paths"]["/status"]["get"]["responses"]["200"]["description"], "OK");
    EXPECT_EQ(doc["securityDefinitions"]["ApiKeyAuth"]["in"], "header");
    EXPECT_EQ(doc["definitions"].size(), 6u);
}

TEST_F(Docs, DescriptionLineEndsAreEscaped) {
    // A copy, so the changes below do not reach the shared description that the handler tests rely
    // on.
    auto info = rowferry::http::docs::kServiceDoc;
    info.Description = "one\ntwo";
    info.Schemes = {"http", "https"};
    // A raw line end inside a JSON string is invalid, so parse would throw here if ReadDoc
    // inserted the description unescaped.
    auto doc = nlohmann::json::parse(rowferry::http::docs::ReadDoc(info));
    EXPECT_EQ(doc["info"]["description"], "one\ntwo");
    // Two plain strings make a JSON array; the braces would give an object only if each element
    // were a key and value pair.
    EXPECT_EQ(doc["schemes"], nlohmann::json({"http", "https"}));
}

TEST_F(Docs, PageAndItsFilesAreServedOthersAreNotFound) {
    Serving serving(server);
    auto client = serving.Client();
    auto index = client.Get("/rowferry/swagger/index.html", {{"Accept-Encoding", "gzip"}});
    ASSERT_TRUE(index);
    EXPECT_EQ(index->status, 200);
    EXPECT_FALSE(index->has_header("Content-Encoding"));
    // The relative address makes the browser fetch doc.json from beside the page, whatever prefix
    // the group has.
    EXPECT_NE(index->body.find("url: \"doc.json\""), std::string::npos);

    for (const char* file :
         {"swagger-ui.css", "swagger-ui-bundle.js", "swagger-ui-bundle.js.map",
          "swagger-ui-standalone-preset.js", "favicon-32x32.png", "oauth2-redirect.html"}) {
        auto res = client.Get(std::string("/rowferry/swagger/") + file);
        ASSERT_TRUE(res) << file;
        EXPECT_EQ(res->status, 200) << file;
        // The floor tells a real file from an empty or very short body that also came with status
        // 200.
        EXPECT_GT(res->body.size(), 100u) << file;
    }

    // The bare directory does not lead to index.html, and package.json is refused just like a name
    // that does not exist. The body is plain text, not the JSON envelope of the error handler.
    for (const char* path :
         {"/rowferry/swagger/nothing.js", "/rowferry/swagger/", "/rowferry/swagger/package.json"}) {
        auto res = client.Get(path);
        ASSERT_TRUE(res) << path;
        EXPECT_EQ(res->status, 404) << path;
        EXPECT_EQ(res->body, "404 page not found") << path;
    }
}

}  // namespace
