// The HTTP stack against a real server on a loopback port: routing, the layer
// chain, the error envelope, recovery, compression and the JSON writer.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "http/errors/errors.h"
#include "http/server/server.h"
#include "support/http.h"

using namespace rowferry;

using rowferry::testing::Gunzip;
using rowferry::testing::Serving;

namespace {

// The server as the application assembles it, with a group of test routes:
// routes before the group's gzip layer answer plain, routes after it compressed.
class HttpStack : public ::testing::Test {
  protected:
    // gtest builds a new fixture for each test, so every test gets a server with its own freshly
    // registered routes, and none inherits state from another.
    HttpStack() {
        // Set on the server rather than on the group, so its headers also appear on answers to
        // paths outside the prefix: GET /elsewhere still carries Access-Control-Allow-Origin.
        server.Use(http::server::CORS());
        server.Use(http::server::Recover());
        server.SetErrorHandler(http::errors::HTTPErrorHandler);
        auto group = server.NewGroup("/rowferry");
        group.GET("/plain/*", [](http::server::Context& c) -> http::server::Err {
            c.String(200, "plain " + c.Param("*"));
            return nullptr;
        });
        // The position matters. The wildcard route above must be registered before this call and
        // the routes below after it, or the gzip test loses its uncompressed counterexample.
        group.Use(http::server::Gzip(5));
        group.GET("/columns", [](http::server::Context& c) -> http::server::Err {
            // A flat brace list of three strings becomes a JSON array. The /items handler below
            // passes a list of pairs that each start with a string, which becomes an object
            // instead.
            c.JSON(200, {"id", "name", "value"});
            return nullptr;
        });
        group.GET("/items/:id", [](http::server::Context& c) -> http::server::Err {
            // A query parameter that was not sent reads as an empty string, so /items/7 without a
            // query answers {"id":"7","q":""}.
            c.JSON(200, {{"id", c.Param("id")}, {"q", c.QueryParam("q")}});
            return nullptr;
        });
        group.POST("/echo", [](http::server::Context& c) -> http::server::Err {
            c.String(201, c.Body());
            return nullptr;
        });
        group.GET("/html", [](http::server::Context& c) -> http::server::Err {
            c.JSON(200, {{"html", "<a href=\"x\">&</a>"}, {"n", 1}});
            return nullptr;
        });
        group.GET("/empty", [](http::server::Context& c) -> http::server::Err {
            c.NoContent(200);
            return nullptr;
        });
        group.GET("/throw", [](http::server::Context&) -> http::server::Err {
            // Leaves the handler as an exception instead of a returned Err. The recovery layer has
            // to catch it, log it and let the error handler answer 400.
            throw std::runtime_error("boom");
        });
        group.GET("/throw-after-write", [](http::server::Context& c) -> http::server::Err {
            // The answer is complete before the throw, so the recovery path finds a response that
            // it must not replace with an error envelope.
            c.String(200, "written");
            throw std::runtime_error("late boom");
        });
        group.GET("/plain-error", [](http::server::Context&) -> http::server::Err {
            // Carries neither a status nor a key. The client is expected to see 400 and "Bad
            // Request", and the text "x" must not reach it.
            return http::server::MakeError("x");
        });
        group.GET("/auth", [](http::server::Context&) -> http::server::Err {
            // The second argument becomes the member name of the envelope: {"auth":"无对应权限"}.
            return http::errors::NewHTTPError(401, "auth", "无对应权限");
        });
        group.GET("/no-key", [](http::server::Context&) -> http::server::Err {
            // With an empty key the message is kept but filed under "_other", the same member that
            // the generic errors use.
            return http::errors::NewHTTPError(400, "", "创建数据库连接失败");
        });
    }

    // Each test wraps this in a local Serving, which is destroyed when the test body ends and
    // therefore before the fixture releases the server.
    http::server::Server server;
};

TEST_F(HttpStack, PreflightAnswers204WithTheAllowHeaders) {
    Serving serving(server);
    auto res =
        serving.Client().Options("/rowferry/columns", {{"Origin", "http://a.example"},
                                                       {"Access-Control-Request-Method", "DELETE"},
                                                       {"Authorization", "Bearer nothing"}});
    // A failed connection yields an empty result, so this has to stop the test before anything
    // dereferences res. The same guard follows the other requests.
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 204);
    EXPECT_EQ(res->body, "");
    EXPECT_EQ(res->get_header_value("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(res->get_header_value("Access-Control-Allow-Methods"),
              "GET,HEAD,PUT,PATCH,POST,DELETE");
    // The list is fixed and does not depend on what the request asked for.
    EXPECT_EQ(res->get_header_value("Access-Control-Allow-Headers"),
              "Authorization,Origin,Content-Type,Accept");
    EXPECT_FALSE(res->has_header("Access-Control-Allow-Credentials"));
    EXPECT_FALSE(res->has_header("Access-Control-Max-Age"));
    // Vary is sent as three separate header lines, not one joined by commas. The lookups by index
    // below therefore also pin the order.
    ASSERT_EQ(res->get_header_value_count("Vary"), 3u);
    EXPECT_EQ(res->get_header_value("Vary", 0), "Origin");
    EXPECT_EQ(res->get_header_value("Vary", 1), "Access-Control-Request-Method");
    EXPECT_EQ(res->get_header_value("Vary", 2), "Access-Control-Request-Headers");
}

TEST_F(HttpStack, ErrorsAnswerTheOneMemberEnvelope) {
    Serving serving(server);
    // One row per way to fail: a path with no route, the bare group prefix, a path outside the
    // group, a known path with the wrong method (405, not 404), a thrown exception, a plain error,
    // and HTTP errors with and without a key.
    struct Case {
        std::string method, path;
        int status;
        std::string body;
    } cases[] = {
        {"GET", "/rowferry/nothing/here", 404, "{\"_other\":\"Not Found\"}\n"},
        {"GET", "/rowferry", 404, "{\"_other\":\"Not Found\"}\n"},
        {"GET", "/elsewhere", 404, "{\"_other\":\"Not Found\"}\n"},
        {"DELETE", "/rowferry/columns", 405, "{\"_other\":\"Method Not Allowed\"}\n"},
        {"PUT", "/rowferry/items/7", 405, "{\"_other\":\"Method Not Allowed\"}\n"},
        {"GET", "/rowferry/throw", 400, "{\"_other\":\"Bad Request\"}\n"},
        {"GET", "/rowferry/plain-error", 400, "{\"_other\":\"Bad Request\"}\n"},
        {"GET", "/rowferry/auth", 401, "{\"auth\":\"无对应权限\"}\n"},
        {"GET", "/rowferry/no-key", 400, "{\"_other\":\"创建数据库连接失败\"}\n"},
    };
    auto client = serving.Client();
    for (const auto& c : cases) {
        // The request is built by hand because the method comes from the table, which the client's
        // per-method helpers cannot take as a value.
        httplib::Request req;
        req.method = c.method;
        req.path = c.path;
        auto res = client.send(req);
        ASSERT_TRUE(res) << c.path;
        EXPECT_EQ(res->status, c.status) << c.method << " " << c.path;
        EXPECT_EQ(res->body, c.body) << c.method << " " << c.path;
        // Checked for every row, so errors raised by routing itself have to pass through the same
        // error handler and CORS layer as errors from a handler.
        EXPECT_EQ(res->get_header_value("Content-Type"), "application/json; charset=UTF-8");
        EXPECT_EQ(res->get_header_value("Access-Control-Allow-Origin"), "*");
        EXPECT_EQ(res->get_header_value("Access-Control-Expose-Headers"), "count,token");
    }
}

TEST_F(HttpStack, RecoveryLogsThePanicAndKeepsServing) {
    Serving serving(server);
    auto client = serving.Client();
    ::testing::internal::CaptureStderr();
    // The capture redirects stderr for the whole process, so it must begin before the request and
    // be read only once the answer is back.
    auto res = client.Get("/rowferry/throw");
    std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400);
    // The blank after "boom" is part of the search text: the log entry has to continue after the
    // exception's message on the same line.
    EXPECT_NE(log.find("[PANIC RECOVER] boom "), std::string::npos) << log;

    // A second request through the same client shows that the exception ended neither the server
    // nor its ability to run handlers.
    auto next = client.Get("/rowferry/columns");
    ASSERT_TRUE(next);
    EXPECT_EQ(next->status, 200);
    EXPECT_EQ(next->body, "[\"id\",\"name\",\"value\"]\n");
}

TEST_F(HttpStack, ConcurrentRequestsEachGetTheirOwnAnswer) {
    Serving serving(server);
    // Four client threads add to this, hence the atomic. It counts wrong answers so that one check
    // after the join covers all 200 requests (4 threads, 25 rounds, 2 requests each).
    std::atomic<int> wrong = 0;
    ::testing::internal::CaptureStderr();
    {
        // The inner block exists for this vector. Leaving it joins the threads, so the stderr
        // capture ends and the counter is read only after the last request.
        std::vector<std::jthread> clients;
        for (int t = 0; t < 4; ++t) {
            // The thread number is captured by value because the loop changes t while earlier
            // threads still run. The rest is shared by reference and outlives the join.
            clients.emplace_back([&, t] {
                auto client = serving.Client();
                for (int i = 0; i < 25; ++i) {
                    // Ids are unique over all threads because i stays below 100: thread 2 in round
                    // 7 asks for 207. An answer that reached the wrong client would show a foreign
                    // id.
                    std::string id = std::to_string(t * 100 + i);
                    auto item = client.Get("/rowferry/items/" + id);
                    // Mixing failing requests with good ones makes recovery run in parallel with
                    // normal handlers.
                    auto failed = client.Get("/rowferry/throw");
                    if (!item || item->body != "{\"id\":\"" + id + "\",\"q\":\"\"}\n") ++wrong;
                    if (!failed || failed->status != 400) ++wrong;
                }
            });
        }
    }
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(wrong.load(), 0);
}

TEST_F(HttpStack, FailureAfterTheAnswerKeepsTheAnswer) {
    Serving serving(server);
    ::testing::internal::CaptureStderr();
    auto res = serving.Client().Get("/rowferry/throw-after-write");
    ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    // An exact match, so an envelope appended behind the text would fail as well as one that
    // replaced it.
    EXPECT_EQ(res->body, "written");
}

TEST_F(HttpStack, HeadAnswersTheStatusOnly) {
    Serving serving(server);
    auto client = serving.Client();
    // A GET to this path would carry the "_other" envelope; for HEAD the status remains and the
    // body must be empty.
    auto missing = client.Head("/rowferry/nothing");
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 404);
    EXPECT_EQ(missing->body, "");
    // The route was registered for GET only, yet HEAD is answered with 200 rather than 405.
    auto found = client.Head("/rowferry/columns");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->status, 200);
    EXPECT_EQ(found->body, "");
}

TEST_F(HttpStack, ParamsQueryAndBodyReachTheHandler) {
    Serving serving(server);
    auto client = serving.Client();
    // The %20 has to reach the handler decoded, so q reads "a b". The id arrives as the string
    // "42", not as a number.
    auto res = client.Get("/rowferry/items/42?q=a%20b");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body, "{\"id\":\"42\",\"q\":\"a b\"}\n");
    auto posted = client.Post("/rowferry/echo", "{\"x\":1}", "application/json");
    ASSERT_TRUE(posted);
    EXPECT_EQ(posted->status, 201);
    EXPECT_EQ(posted->body, "{\"x\":1}");
    auto wild = client.Get("/rowferry/plain/a/b.txt");
    ASSERT_TRUE(wild);
    EXPECT_EQ(wild->body, "plain a/b.txt");
}

TEST_F(HttpStack, GzipAppliesToRoutesAfterTheLayer) {
    Serving serving(server);
    auto client = serving.Client();
    httplib::Headers gzip = {{"Accept-Encoding", "gzip, deflate"}};

    auto compressed = client.Get("/rowferry/columns", gzip);
    ASSERT_TRUE(compressed);
    EXPECT_EQ(compressed->get_header_value("Content-Encoding"), "gzip");
    // The client hands the body over still compressed, so the test unpacks it before comparing.
    EXPECT_EQ(Gunzip(compressed->body), "[\"id\",\"name\",\"value\"]\n");
    // Index 1, because the first Vary line is there without gzip too, as the count of one for the
    // plain route below shows.
    EXPECT_EQ(compressed->get_header_value("Vary", 1), "Accept-Encoding");

    // An unknown path under the prefix still passes the group's gzip layer, which leaves its Vary
    // line, but the error body goes out uncompressed.
    auto notFound = client.Get("/rowferry/unknown", gzip);
    ASSERT_TRUE(notFound);
    EXPECT_EQ(notFound->status, 404);
    EXPECT_FALSE(notFound->has_header("Content-Encoding"));
    EXPECT_EQ(notFound->body, "{\"_other\":\"Not Found\"}\n");
    EXPECT_EQ(notFound->get_header_value("Vary", 1), "Accept-Encoding");

    // A response without a body must not be labelled gzip, since even an empty gzip stream has
    // bytes and would turn "" into content.
    auto empty = client.Get("/rowferry/empty", gzip);
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->status, 200);
    EXPECT_FALSE(empty->has_header("Content-Encoding"));
    EXPECT_EQ(empty->body, "");

    // Same route, but the request names no encoding, so the layer has to stay out of the way.
    auto plain = client.Get("/rowferry/columns");
    ASSERT_TRUE(plain);
    EXPECT_FALSE(plain->has_header("Content-Encoding"));

    // This route was registered before the layer, so even a client that accepts gzip gets plain
    // text and no second Vary line.
    auto before = client.Get("/rowferry/plain/x", gzip);
    ASSERT_TRUE(before);
    EXPECT_FALSE(before->has_header("Content-Encoding"));
    EXPECT_EQ(before->body, "plain x");
    EXPECT_EQ(before->get_header_value_count("Vary"), 1u);
}

TEST_F(HttpStack, JsonEscapesMarkupAndIndentsWhenPretty) {
    Serving serving(server);
    auto client = serving.Client();
    auto res = client.Get("/rowferry/html");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body,
              "{\"html\":\"\\u003ca href=\\\"x\\\"\\u003e\\u0026\\u003c/a\\u003e\",\"n\":1}\n");
    // The parameter has no value here; its presence is enough to indent by two spaces.
    auto pretty = client.Get("/rowferry/html?pretty");
    ASSERT_TRUE(pretty);
    EXPECT_EQ(pretty->body,
              "{\n  \"html\": \"\\u003ca href=\\\"x\\\"\\u003e\\u0026\\u003c/a\\u003e\",\n"
              "  \"n\": 1\n}\n");
    // Even pretty=0 indents, so the value is not looked at. It also shows that error envelopes go
    // through the same writer.
    auto envelope = client.Get("/rowferry/nothing?pretty=0");
    ASSERT_TRUE(envelope);
    EXPECT_EQ(envelope->body, "{\n  \"_other\": \"Not Found\"\n}\n");
}

TEST(EncodeJSON, EscapesLineSeparatorsAndReplacesInvalidUtf8) {
    // U+2028 and U+2029 are legal inside JSON strings but come out as escapes. The final newline
    // belongs to the encoder's output.
    EXPECT_EQ(http::server::EncodeJSON("a\u2028b\u2029", false), "\"a\\u2028b\\u2029\"\n");
    // The byte FF never occurs in valid UTF-8. It is replaced by EF BF BD, the encoding of U+FFFD,
    // rather than making the encoder fail.
    EXPECT_EQ(http::server::EncodeJSON(std::string("x\xff"), false), "\"x\xEF\xBF\xBD\"\n");
    // Pretty printing an empty object adds no inner line break.
    EXPECT_EQ(http::server::EncodeJSON(nlohmann::json::object(), true), "{}\n");
}

TEST(HTTPError, TextJoinsKeyAndMessage) {
    auto err = http::errors::NewHTTPError(400, "json", "解析传入的参数失败:x");
    EXPECT_EQ(err->Error(), "json: 解析传入的参数失败:x");
    EXPECT_EQ(err->Code, 400);
}

}  // namespace

namespace {

TEST(Listener, PortInUseIsRefusedEvenToSharingSockets) {
    // The holder allows port sharing: a server that asked for it too would
    // silently share the port instead of failing.
    rowferry::testing::PortHolder holder(0, true);
    http::server::Server server;
    auto bound = server.Bind("127.0.0.1", holder.port());
    ASSERT_FALSE(bound);
    // The message repeats the host as it was passed to Bind, and the port the holder was given.
    EXPECT_EQ(bound.error().message, "listen tcp 127.0.0.1:" + std::to_string(holder.port()) +
                                         ": bind: Address already in use");
}

}  // namespace

namespace {

TEST(Listener, EmptyHostListensOnAllInterfacesOfBothFamilies) {
    http::server::Server server;
    server.Add("GET", "/", [](http::server::Context& c) -> http::server::Err {
        // Echoing the peer's address lets the test see over which address family the request
        // arrived.
        c.String(200, c.RemoteAddr());
        return nullptr;
    });
    // Port 0 lets the system choose a free port, and the result holds the number chosen, which the
    // clients below connect to.
    auto bound = server.Bind("", 0);
    ASSERT_TRUE(bound);
    // Serve blocks until Close, so it needs a thread of its own. The jthread is declared after the
    // server and is therefore joined before the server is destroyed.
    std::jthread serving([&] { server.Serve(); });
    for (const char* host : {"127.0.0.1", "::1"}) {
        httplib::Client client(host, *bound);
        auto res = client.Get("/");
        ASSERT_TRUE(res) << host;
        EXPECT_EQ(res->status, 200);
        EXPECT_NE(res->body.find(host), std::string::npos) << res->body;
    }
    server.Close();

    rowferry::testing::PortHolder holder(0, true);
    http::server::Server second;
    auto refused = second.Bind("", holder.port());
    ASSERT_FALSE(refused);
    // An empty host leaves nothing in front of the colon, so the text reads "listen tcp :"
    // followed by the port.
    EXPECT_EQ(refused.error().message,
              "listen tcp :" + std::to_string(holder.port()) + ": bind: Address already in use");
}

}  // namespace

TEST(Listener, CloseRightAfterServeBeganEndsServing) {
    // Close must end serving even when it comes before the accept loop runs.
    for (int i = 0; i < 50; ++i) {
        // A new server per round gives the race between Close and Serve fifty chances to fall
        // either way.
        http::server::Server server;
        ASSERT_TRUE(server.Bind("127.0.0.1", 0));
        // Declared before the thread, so it is still alive when the thread's last statement writes
        // to it.
        std::atomic<bool> ended{false};
        std::jthread serving([&] {
            server.Serve();
            ended = true;
        });
        // Nothing waits for Serve to start, so this call may come before, during or after its
        // first steps.
        server.Close();
        // Polling against a deadline of five seconds is what detects a Serve that goes on; a plain
        // join would simply hang.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!ended && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
        ASSERT_TRUE(ended) << "serving went on after Close (run " << i << ")";
    }
}
