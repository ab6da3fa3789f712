// The platform client against tools/platform-sim on a free loopback port.

#include "platform/client.h"

#include <httplib.h>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <latch>
#include <map>
#include <thread>

#include "base/clock/manual_clock.h"
#include "base/config/config.h"
#include "base/logger/logger.h"
#include "platform/http_exchange.h"
#include "platform/router_settings.h"
#include "support/platform_sim.h"

namespace rowferry::platform {
namespace {

using rowferry::testing::PlatformSim;

// The fixture gives both values to the simulator and Routed() puts them in the configuration, so
// the client and the simulator agree. RefusedFirstFetchIsLoggedAndSendsAnEmptyAuthorization spells
// them out again inside a request line, so a change here must be made there too. Neither needs
// escaping in a query string.
const std::string kKey = "app-key";
const std::string kSecret = "s3cr3t-value";
// Each name serves twice: it forms the configuration key, as in "platform.coreHost", and it is the
// first segment of the paths that belong to that service.
const char* kServices[] = {"core", "driver", "event", "gateway", "warning"};

// Writes to the global store, so a value outlives the test that set it when tests share a process.
// A test therefore sets the keys it depends on before it builds its client.
void Set(const std::string& key, const std::string& value) {
    base::config::Global().SetDefault(key, base::config::Value{value, std::nullopt});
}

// The log lines that `fn` writes at warning level and above.
std::string Logged(const std::function<void()>& fn) {
    // The level is set before Init() and the capture starts after it, so the returned text holds
    // only what is written while `fn` runs. GoogleTest allows one stdout capture at a time, so
    // `fn` must not call Logged() itself.
    Set("log.level", "warn");
    base::logger::Init();
    ::testing::internal::CaptureStdout();
    fn();
    return ::testing::internal::GetCapturedStdout();
}

// Uses the logger's own level names and quoting, so an expected message with quotes or non-ASCII
// text is escaped just as the real line is. Callers search for the result as a part of the
// captured text, so whatever else the line carries does not matter.
std::string LogMessage(base::logger::Level level, const std::string& msg) {
    return std::string("level=") + base::logger::LevelName(level) +
           " msg=" + base::logger::QuoteValue(msg);
}

// A loopback port on which nothing listens.
int ClosedPort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    // The port stays zero from the value initialisation, which makes bind() pick a free one.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    // Overwrites `addr` with the address actually bound, the only way to learn the chosen port.
    // The socket is closed without a listen(), so a connection to that port is refused at once
    // instead of waiting for a time-out.
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    close(fd);
    return ntohs(addr.sin_port);
}

// Brace depth decides the JSON shape: a list whose elements are all pairs starting with a string
// becomes an object, and any other list an array. So {{1, 2.5}} under "values" is one row of two
// cells. The records differ where tests select: n1 and n2 by model, g1 and g2 by type, and the two
// latest values by tag.
Json Fixture() {
    return {
        {"appKey", kKey},
        {"appSecret", kSecret},
        {"resources",
         {{"core/node",
           {{{"id", "n1"}, {"uid", "u1"}, {"modelId", "m1"}, {"tags", {{{"id", "t1"}}}}},
            {{"id", "n2"}, {"uid", "u2"}, {"modelId", "m2"}}}},
          {"gateway/gateway",
           {{{"id", "g1"}, {"name", "a"}, {"type", "dbClient"}},
            {{"id", "g2"}, {"name", "b"}, {"type", "other"}}}}}},
        {"latest",
         {{{"uid", "u1"}, {"tagId", "t1"}, {"time", 17}, {"value", 5}},
          {{"uid", "u1"}, {"tagId", "t2"}, {"time", 18}, {"value", "on"}}}},
        {"query",
         {{"results",
           {{{"series", {{{"name", "s"}, {"columns", {"time", "v"}}, {"values", {{1, 2.5}}}}}}}}}}},
        {"driverConfigs", {{"d1/s1", {{"a", 1}}}}}};
}

// One canned answer for SetRoutes(). The body is a plain string, not JSON, so that tests can send
// malformed text, surrounding blanks or nothing at all. The method may be "*", which
// HistoryQueryAnswers uses to answer a POST.
Json Route(const std::string& method, const std::string& path, int status,
           const std::string& contentType, const std::string& body) {
    return {{"method", method},
            {"path", path},
            {"status", status},
            {"contentType", contentType},
            {"body", body}};
}

// Each test gets a fresh simulator and its own clock. A test calls Direct() or Routed() to write
// the configuration and build a client from it, makes its calls, and then reads back from `sim`
// what went over the wire. Fixture changes reach the simulator while it runs, so they may come
// before or after the client is built.
class ClientTest : public ::testing::Test {
  protected:
    std::shared_ptr<Client> Direct() {
        Set("traefik.enable", "false");
        Set("traefik.schema", "http");
        // All five services point at the one simulator, which tells them apart by path. Address()
        // supplies the port as well, so the default port 9000 is not used here.
        for (const char* s : kServices) Set(fmt::format("platform.{}Host", s), sim.Address());
        return NewClient(now);
    }

    // Zero stands for the simulator's own port. Tests pass another one to put a RawListener or a
    // closed port in the router's place; both the token request and the operation itself then go
    // there.
    std::shared_ptr<Client> Routed(int port = 0) {
        Set("traefik.enable", "true");
        Set("traefik.schema", "http");
        Set("traefik.host", "127.0.0.1");
        Set("traefik.port", std::to_string(port == 0 ? sim.Port() : port));
        Set("traefik.appKey", kKey);
        Set("traefik.appSecret", kSecret);
        return NewClient(now);
    }

    // The rest of the fixture keeps answering beside the routes: RedirectsAreFollowed adds a route
    // for "/core/old" and is then served node n2 from the resources.
    void SetRoutes(const Json& routes) { sim.PatchFixture({{"routes", routes}}); }

    // The "Authorization" header of every request other than token requests.
    std::vector<std::string> Authorizations() {
        std::vector<std::string> out;
        for (const auto& r : sim.Requests()) {
            if (r["decodedPath"] == "/core/auth/token") continue;
            out.push_back(r["headers"].value("Authorization", "<none>"));
        }
        return out;
    }

    // Counts what reached the simulator, so a renewal that was attempted and refused counts as
    // well.
    size_t TokenRequests() { return sim.Requests("/core/auth/token").size(); }

    PlatformSim sim{Fixture()};
    // Time stands still until a test calls Advance(), so an hour of token life passes without
    // waiting. Clients share this object, and advancing it affects those already built.
    std::shared_ptr<base::clock::ManualClock> now = std::make_shared<base::clock::ManualClock>(
        base::clock::Clock::WallTime(std::chrono::seconds(1000000)));
};

TEST(Address, ServiceHostsDefaultToTheServiceNames) {
    // A store of its own, because other tests overwrite the host keys in the global one and would
    // hide the defaults.
    base::config::Store defaults;
    for (const char* s : kServices) {
        EXPECT_EQ(defaults.String(fmt::format("platform.{}Host", s)), s);
    }
}

TEST(Address, DirectGoesToTheOwningServiceOnPort9000) {
    Set("traefik.enable", "false");
    for (const char* s : kServices) Set(fmt::format("platform.{}Host", s), s);
    auto cli = NewClient();
    struct Case {
        std::string path, host;
    } cases[] = {{"core/data/latest", "core:9000"},
                 {"driver/driver/d1/command", "driver:9000"},
                 {"event/event/e1", "event:9000"},
                 {"gateway/gateway/type/dbClient", "gateway:9000"},
                 {"warning/warning", "warning:9000"}};
    for (const auto& c : cases) {
        EXPECT_EQ(cli->Address(c.path).String(), "http://" + c.host + "/" + c.path);
    }

    // A bare IPv6 address gains brackets and the default port, while a host that names its port
    // keeps it. A colon alone therefore does not mean that a port is present: "::1" has two and
    // still becomes "[::1]:9000".
    Set("platform.coreHost", "::1");
    Set("platform.eventHost", "127.0.0.1:5000");
    cli = NewClient();
    EXPECT_EQ(cli->Address("core/node").Host, "[::1]:9000");
    EXPECT_EQ(cli->Address("event/event").Host, "127.0.0.1:5000");
}

TEST(Address, RoutedGoesToTheRouter) {
    Set("traefik.enable", "true");
    Set("traefik.port", "80");
    // With the router on, the owning service no longer affects the host; it shows only in the
    // path. The parameters are given as b, a and come out sorted by key, with the blank in "1 2"
    // written as "+", hence "a=1+2&b=2".
    for (auto [host, want] : {std::pair{"::1", "[::1]:80"}, std::pair{"traefik", "traefik:80"}}) {
        Set("traefik.host", host);
        auto cli = NewClient();
        for (const char* s : kServices) {
            EXPECT_EQ(cli->Address(std::string(s) + "/x", {{"b", "2"}, {"a", "1 2"}}).String(),
                      std::string("http://") + want + "/" + s + "/x?a=1+2&b=2");
        }
    }
}

TEST_F(ClientTest, DirectModeSendsNoTokenAndTheDefaultHeaders) {
    auto cli = Direct();
    // The fixture holds latest values for tags t1 and t2 of u1. Asking for t1 alone must give one
    // record, which shows that the query reached the simulator and was applied.
    auto latest = cli->GetLatest(Json::array({{{"uid", "u1"}, {"tagId", "t1"}}}));
    ASSERT_TRUE(latest.ok()) << latest.error().text();
    ASSERT_EQ(latest->size(), 1u);
    EXPECT_EQ((*latest)[0].TagId, "t1");
    EXPECT_EQ((*latest)[0].Time, 17);
    // The number keeps its JSON form.
    EXPECT_TRUE((*latest)[0].Value.is_number_integer());
    // A value that passed through a double could print as "5.0", so the text is compared as well
    // as the type.
    EXPECT_EQ((*latest)[0].Value.dump(), "5");

    auto requests = sim.Requests();
    // One request in all, so direct mode does not even try to fetch a token.
    ASSERT_EQ(requests.size(), 1u);
    const auto& r = requests[0];
    EXPECT_EQ(r["method"], "GET");
    EXPECT_EQ(r["path"], "/core/data/latest");
    EXPECT_FALSE(r["headers"].contains("Authorization"));
    EXPECT_EQ(r["headers"]["Content-Type"], "application/json");
    EXPECT_EQ(r["headers"]["Request-Type"], "service");
    EXPECT_EQ(r["headers"]["Accept"], "application/json");
}

TEST_F(ClientTest, RoutedTokenIsFetchedOnceAndRenewedAfterItsLife) {
    auto cli = Routed();
    Json result;
    // The returned Status holds a value only when there is an error, so ASSERT_FALSE means that
    // the call succeeded. The same reading applies to the other calls that take a `result`.
    ASSERT_FALSE(cli->FindNodeById("n1", result));
    EXPECT_EQ(result["uid"], "u1");

    auto requests = sim.Requests();
    // The token is fetched on the first operation and ahead of it, so the log holds the token
    // request and then the node request.
    ASSERT_EQ(requests.size(), 2u);
    const auto& token = requests[0];
    EXPECT_EQ(token["path"], "/core/auth/token");
    // The key and the secret travel as query parameters. This is why
    // FailedTokenRequestIsLoggedWithoutTheSecret checks that the query is left out of the log.
    EXPECT_EQ(token["params"], Json({{"appkey", kKey}, {"appsecret", kSecret}}));
    EXPECT_EQ(token["headers"]["Content-Type"], "application/json");
    EXPECT_EQ(token["headers"]["Accept"], "application/json");
    EXPECT_FALSE(token["headers"].contains("Request-Type"));
    EXPECT_FALSE(token["headers"].contains("Authorization"));
    EXPECT_EQ(requests[1]["path"], "/core/node/n1");

    // "expires" 36,000,000,000,000 keeps the token for 3,600 s; it is due 5 s early.
    now->Advance(std::chrono::seconds(3595));
    // At 3,595 s, which is 3,600 minus the 5 s margin, the token is still used: the limit itself
    // is not yet due. The second that is added next puts the clock at 3,596 s and forces a new
    // fetch.
    ASSERT_FALSE(cli->FindNodeById("n1", result));
    EXPECT_EQ(TokenRequests(), 1u);
    now->Advance(std::chrono::seconds(1));
    ASSERT_FALSE(cli->FindNodeById("n1", result));
    EXPECT_EQ(TokenRequests(), 2u);
    // Three node requests: the first two share a token and the third carries the renewed one.
    EXPECT_EQ(Authorizations(), (std::vector<std::string>{"token-1", "token-1", "token-2"}));
}

TEST_F(ClientTest, ShortTokenLifeFetchesBeforeEveryRequest) {
    // At the scale of 36,000,000,000,000 for 3,600 s, one second is 10,000,000,000, so the second
    // value is just under a second. Both lives are shorter than the 5 s margin, and the token is
    // due again at once although the clock never moves.
    for (int64_t expires : {int64_t{0}, int64_t{9999999999}}) {
        sim.PatchFixture({{"token", {{"expires", expires}}}});
        // Drops the requests of the earlier pass, so that the count below belongs to this value of
        // "expires" alone.
        sim.ClearRequests();
        auto cli = Routed();
        Json result;
        for (int i = 0; i < 3; ++i) ASSERT_FALSE(cli->FindNodeById("n1", result));
        EXPECT_EQ(TokenRequests(), 3u) << expires;
    }
}

TEST_F(ClientTest, TokenAnswerOtherThan200IsAFailedFetch) {
    auto cli = Routed();
    Json result;
    ASSERT_FALSE(cli->FindNodeById("n1", result));
    sim.PatchFixture({{"token", {{"status", 201}}}});
    // Past the 3,600 s life, so the next call must try to renew and meets the 201.
    now->Advance(std::chrono::seconds(4000));
    // An ASSERT inside the lambda returns from the lambda only; the test goes on and the capture
    // is still ended by Logged().
    std::string log = Logged([&] { ASSERT_FALSE(cli->FindNodeById("n1", result)); });
    // The refused answer carries a usable "token-2", yet the node request below still goes out
    // with "token-1". A failed renewal keeps the old token and does not fail the operation.
    std::string body = Json({{"expires", 36000000000000}, {"token", "token-2"}}).dump();
    EXPECT_NE(
        log.find(LogMessage(base::logger::Level::Warning, "token查询错误,状态:201,信息:" + body)),
        std::string::npos)
        << log;
    EXPECT_EQ(Authorizations(), (std::vector<std::string>{"token-1", "token-1"}));
}

// Answers successive connections with the given responses, one request each,
// and keeps every request head as sent (cpp-httplib drops empty header values).
class RawListener {
  public:
    // The socket is bound and listening before the thread starts, so Port() is valid as soon as
    // the constructor returns and an early connection waits in the backlog.
    explicit RawListener(std::vector<std::string> answers) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        socklen_t len = sizeof addr;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        listen(fd_, 4);
        thread_ = std::jthread([this, answers = std::move(answers)] {
            for (const auto& answer : answers) {
                pollfd p{fd_, POLLIN, 0};
                // Ends the thread if no connection comes within 5 s. Heads() then returns fewer
                // heads than there were answers, and the test fails on the count instead of
                // hanging.
                if (poll(&p, 1, 5000) != 1) return;
                int conn = accept(fd_, nullptr, nullptr);
                std::string head;
                char buf[4096];
                // Reads up to the blank line that ends a request head, however the bytes are split
                // over reads. A body is not waited for, which is enough for the GET requests sent
                // here. If the peer closes early, the part received so far is kept.
                while (head.find("\r\n\r\n") == std::string::npos) {
                    ssize_t n = read(conn, buf, sizeof buf);
                    if (n <= 0) break;
                    head.append(buf, n);
                }
                heads_.push_back(head);
                (void)!write(conn, answer.data(), answer.size());
                // Closing after one answer makes the client open a new connection for its next
                // request, which is what moves this loop on to the next answer.
                close(conn);
            }
        });
    }
    ~RawListener() { close(fd_); }

    int Port() const { return port_; }
    // The request heads; waits until every answer was given.
    const std::vector<std::string>& Heads() {
        // The join is also what makes reading `heads_` correct, since the thread fills it without
        // a lock. Call this once per object: joining a second time throws.
        thread_.join();
        return heads_;
    }

  private:
    int fd_ = -1;
    int port_ = 0;
    std::vector<std::string> heads_;
    // Declared last so that it is destroyed, and thereby joined, before the `heads_` that it
    // writes to.
    std::jthread thread_;
};

// `status` is the code with its reason, as in "200 OK". The length is counted in bytes from the
// body, and "Connection: close" matches RawListener, which takes a single request per connection.
std::string Answer(const std::string& status, const std::string& body) {
    return "HTTP/1.1 " + status +
           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
}

TEST_F(ClientTest, RefusedFirstFetchIsLoggedAndSendsAnEmptyAuthorization) {
    // The answers are used in order of arrival: the 401 goes to the token request and the 200 to
    // the node request. The operation thus succeeds even though there is no token. The blanks and
    // the newline around the body check that the logged text is trimmed.
    RawListener router({Answer("401 Unauthorized", " invalid appkey \n"), Answer("200 OK", "{}")});
    auto cli = Routed(router.Port());
    Json result;
    std::string log = Logged([&] { EXPECT_FALSE(cli->FindNodeById("n1", result)); });
    EXPECT_NE(log.find(LogMessage(base::logger::Level::Warning,
                                  "token查询错误,状态:401,信息:invalid appkey")),
              std::string::npos)
        << log;
    const auto& heads = router.Heads();
    ASSERT_EQ(heads.size(), 2u);
    // rfind(text, 0) == 0 means "starts with". The blank at the end of the expected text closes
    // the request target, so a further parameter would make the check fail.
    EXPECT_EQ(heads[0].rfind("GET /core/auth/token?appkey=app-key&appsecret=s3cr3t-value ", 0), 0u);
    EXPECT_EQ(heads[1].rfind("GET /core/node/n1 ", 0), 0u);
    // The header must be present with an empty value, not absent. Only the raw head shows the
    // difference.
    EXPECT_NE(heads[1].find("\r\nAuthorization: \r\n"), std::string::npos) << heads[1];
}

TEST_F(ClientTest, FailedTokenRequestIsLoggedWithoutTheSecret) {
    int port = ClosedPort();
    auto cli = Routed(port);
    Json result;
    Status err;
    // Nothing listens on the port, so both the token request and the node request fail. The first
    // failure goes to the log and the second is returned to the caller.
    std::string log = Logged([&] { err = cli->FindNodeById("n1", result); });
    // Written out with its escapes because the reason after the colon depends on the system: only
    // the start can be compared, while LogMessage() would close the quote. The URL stops at the
    // path, without the query that holds the secret.
    std::string prefix =
        "level=error msg=\"token查询错误:Get \\\"http://127.0.0.1:" + std::to_string(port) +
        "/core/auth/token\\\": ";
    EXPECT_NE(log.find(prefix), std::string::npos) << log;
    EXPECT_EQ(log.find(kSecret), std::string::npos) << log;
    EXPECT_EQ(log.find("appsecret"), std::string::npos) << log;
    ASSERT_TRUE(err);
    EXPECT_EQ(err->text().rfind(
                  "Get \"http://127.0.0.1:" + std::to_string(port) + "/core/node/n1\": ", 0),
              0u)
        << err->text();
}

TEST_F(ClientTest, ConcurrentDueTokenIsFetchedOnce) {
    // The delay keeps the first token fetch open long enough for the second caller to arrive
    // during it. Without the delay the fetch could be over by then, and the test would pass
    // without any overlap.
    sim.PatchFixture({{"token", {{"delayMs", 300}}}});
    auto cli = Routed();
    // Both threads wait here until the other is ready, so that neither gets a head start.
    std::latch start(2);
    auto call = [&] {
        Json result;
        start.arrive_and_wait();
        EXPECT_FALSE(cli->FindNodeById("n1", result));
    };
    { std::jthread a(call), b(call); }
    // Both threads were joined at the end of their block, so the counts are final. The second
    // caller waited for the running fetch and used its token instead of starting another.
    EXPECT_EQ(TokenRequests(), 1u);
    EXPECT_EQ(Authorizations(), (std::vector<std::string>{"token-1", "token-1"}));
}

TEST_F(ClientTest, LockIsNotHeldWhileARequestIsInFlight) {
    SetRoutes(Json::array(
        {{{"method", "GET"}, {"path", "/core/slow"}, {"body", "{}"}, {"delayMs", 2000}}}));
    auto cli = Routed();
    std::atomic<bool> slowDone = false;
    // Declared after the client and the flag, so it is joined before either of them is destroyed,
    // also when an assertion below leaves the test early.
    std::jthread slow([&] {
        Json result;
        EXPECT_FALSE(cli->Get(cli->Address("core/slow"), result));
        slowDone = true;
    });
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Waits until the simulator has seen the slow request. From then on the token has been fetched
    // and the request is in flight, which is the moment at which a lock held too long would show.
    while (sim.Requests("/core/slow").empty()) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the slow request never arrived";
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    Json result;
    EXPECT_FALSE(cli->FindNodeById("n1", result));
    // The node request has finished while the slow one still has most of its 2 s to go. Had the
    // client held its lock during the exchange, the flag would be true by now.
    EXPECT_FALSE(slowDone.load());
}

TEST_F(ClientTest, StatusAndContentTypeDecideTheOutcome) {
    // The status decides the error and the content type decides the decoding, independently of
    // each other: 206 both fills the result and returns its body as an error. 200 and 201 succeed,
    // and so does 204 with no body. An empty `error` string still means an error, unlike nullopt.
    // Text and application types that contain "json" are decoded in any letter case, but
    // "image/json" is not.
    struct Case {
        int status;
        std::string contentType, body;
        std::optional<std::string> error;
        bool filled;
    } cases[] = {
        {204, "application/json", "", std::nullopt, false},
        {201, "application/json", R"({"a":1})", std::nullopt, true},
        {206, "application/json", R"({"a":1})", R"({"a":1})", true},
        {200, "text/plain", R"({"a":1})", std::nullopt, false},
        {500, "text/plain", " \n failed \t\n", "failed", false},
        {404, "application/json", "", "", false},
        {200, "application/json; charset=utf-8", R"({"a":1})", std::nullopt, true},
        {200, "Text/JSON", R"({"a":1})", std::nullopt, true},
        {200, "application/vnd.api+json", R"({"a":1})", std::nullopt, true},
        {200, "application/json-seq", R"({"a":1})", std::nullopt, true},
        {200, "application/xml", R"({"a":1})", std::nullopt, false},
        {200, "image/json", R"({"a":1})", std::nullopt, false},
    };
    auto cli = Direct();
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} {}", c.status, c.contentType));
        SetRoutes(Json::array({Route("GET", "/core/status", c.status, c.contentType, c.body)}));
        // Starts with a known value, so that a result left alone can be told from one that was
        // filled or cleared.
        Json result = {{"old", true}};
        Status err = cli->Get(cli->Address("core/status"), result);
        ASSERT_EQ(err.has_value(), c.error.has_value());
        if (err) {
            EXPECT_EQ(err->text(), *c.error);
        }
        EXPECT_EQ(result, (c.filled ? Json{{"a", 1}} : Json{{"old", true}}));
    }
}

TEST_F(ClientTest, UndecodableAnswerIsAnError) {
    auto cli = Direct();
    // The first two bodies are not JSON at all. The third parses, but its "time" is a string where
    // a number is needed, so a mismatch with the record type must be reported too.
    for (std::string body : {"not json", "", R"([{"tagId":"t1","time":"late"}])"}) {
        SetRoutes(Json::array({Route("GET", "/core/data/latest", 200, "application/json", body)}));
        auto latest = cli->GetLatest(Json::array());
        EXPECT_FALSE(latest.ok()) << body;
    }
}

TEST_F(ClientTest, RedirectsAreFollowed) {
    // The Location has no host, so it is resolved against the server that sent it. The uid u2
    // belongs to n2, which proves that the second request was made and its body returned.
    SetRoutes(Json::array({{{"method", "GET"},
                            {"path", "/core/old"},
                            {"status", 302},
                            {"headers", {{"Location", "/core/node/n2"}}}}}));
    auto cli = Direct();
    Json result;
    ASSERT_FALSE(cli->Get(cli->Address("core/old"), result));
    EXPECT_EQ(result["uid"], "u2");
}

TEST_F(ClientTest, RedirectsStopAfterTen) {
    SetRoutes(Json::array({{{"method", "GET"},
                            {"path", "/core/loop"},
                            {"status", 302},
                            {"headers", {{"Location", "/core/loop"}}}}}));
    auto cli = Direct();
    Json result;
    Status err = cli->Get(cli->Address("core/loop"), result);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->text(),
              "Get \"" + cli->Address("core/loop").String() + "\": stopped after 10 redirects");
    // The first request plus ten followed redirects make eleven; the eleventh answer redirects
    // again and is refused.
    EXPECT_EQ(sim.Requests("/core/loop").size(), 11u);
}

TEST_F(ClientTest, CredentialsStayWithTheFirstHost) {
    // The same IP address on another port. This is enough to count as another host, so the
    // Authorization header must not go with the redirect.
    RawListener elsewhere({Answer("200 OK", R"({"uid":"u9"})")});
    SetRoutes(Json::array(
        {{{"method", "GET"},
          {"path", "/core/away"},
          {"status", 307},
          {"headers",
           {{"Location", fmt::format("http://127.0.0.1:{}/core/node/n9", elsewhere.Port())}}}}}));
    auto cli = Routed();
    Json result;
    ASSERT_FALSE(cli->Get(cli->Address("core/away"), result));
    EXPECT_EQ(result["uid"], "u9");
    // The simulator saw one operation, "/core/away", and that one did carry the token. Its absence
    // in the listener's head below is therefore due to the redirect.
    EXPECT_EQ(Authorizations(), (std::vector<std::string>{"token-1"}));
    const auto& heads = elsewhere.Heads();
    ASSERT_EQ(heads.size(), 1u);
    EXPECT_EQ(heads[0].rfind("GET /core/node/n9 ", 0), 0u) << heads[0];
    EXPECT_EQ(heads[0].find("Authorization"), std::string::npos) << heads[0];
}

TEST(Transport, TheTimeOutCoversTheWholeExchange) {
    // A server that sends its answer's head one byte every 50 ms.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), len), 0);
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    listen(fd, 1);
    std::jthread server([fd](std::stop_token stop) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 5000) != 1) return;
        int conn = accept(fd, nullptr, nullptr);
        // 225 bytes at 50 ms each take about 11 s, and the blank line that would end the head
        // never comes. Each byte arrives well inside the 300 ms, so a limit that applied to single
        // reads would never fire.
        const std::string head = "HTTP/1.1 200 OK\r\nX-Slow: " + std::string(200, 'a');
        for (char c : head) {
            // Ends on the stop request or once the client has hung up, so the thread does not have
            // to send all 225 bytes.
            if (stop.stop_requested() || write(conn, &c, 1) != 1) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        close(conn);
    });
    const std::string url = fmt::format("http://127.0.0.1:{}/slow", ntohs(addr.sin_port));
    HTTPRequest request{"GET", url, {}, std::nullopt, std::chrono::milliseconds(300), std::nullopt};
    const auto start = std::chrono::steady_clock::now();
    auto answer = Send(request, url);
    const auto took = std::chrono::steady_clock::now() - start;
    // Stops the server before the assertions, since a failed ASSERT leaves the test and the
    // thread's destructor then waits for it to end.
    server.request_stop();
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error().text(), "Get \"" + url + "\": timed out after 300 ms");
    // Well above the 300 ms to allow for a loaded machine, yet far below the 11 s that the full
    // answer would take.
    EXPECT_LT(took, std::chrono::seconds(2));
    // The thread uses `fd`, so it must have ended before the descriptor is closed.
    server.join();
    close(fd);
}

// A self-signed certificate for 127.0.0.1 and its key, in a folder of their
// own, removed with the object.
struct SelfSigned {
    // The process id in the folder's name keeps test processes that run at the same time from
    // sharing or deleting each other's files.
    explicit SelfSigned(const std::string& name)
        : dir(std::filesystem::temp_directory_path() / fmt::format("{}-{}", name, getpid())) {
        std::filesystem::create_directories(dir);
        // Stays false when openssl is absent or fails, and the tests assert on it before they
        // start a server. The key has no passphrase, so the server can load it unattended. The IP
        // address is given as a subjectAltName because the client connects by address and not by
        // name.
        made = std::system(fmt::format("openssl req -x509 -newkey rsa:2048 -nodes -days 2 "
                                       "-subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 "
                                       "-keyout {} -out {} 2>/dev/null",
                                       key, cert)
                               .c_str()) == 0;
    }
    ~SelfSigned() { std::filesystem::remove_all(dir); }

    // Must stay ahead of `cert` and `key`: members are initialised in the order of declaration,
    // and both paths are built from it.
    const std::filesystem::path dir;
    const std::string cert = (dir / "cert.pem").string(), key = (dir / "key.pem").string();
    bool made = false;
};

TEST(Transport, HttpsIsVerifiedAgainstTheTrustedAuthorities) {
    const SelfSigned tls("rowferry-tls");
    ASSERT_TRUE(tls.made);
    const std::string &cert = tls.cert, &key = tls.key;
    httplib::SSLServer server(cert.c_str(), key.c_str());
    server.Get("/x", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("{}", "application/json");
    });
    const int port = server.bind_to_any_port("127.0.0.1");
    // Bound is listening: connections wait in the backlog until it serves.
    std::jthread serving([&] { server.listen_after_bind(); });
    const std::string url = fmt::format("https://127.0.0.1:{}/x", port);
    HTTPRequest request{"GET", url, {}, std::nullopt, std::chrono::seconds(5), std::nullopt};

    // The certificate is signed by no authority that the system knows, so the handshake must fail.
    // The same request is repeated below with only the environment changed, which pins the
    // difference on the verification.
    auto untrusted = Send(request, url);
    ASSERT_FALSE(untrusted.ok());
    EXPECT_EQ(untrusted.error().text().rfind("Get \"" + url + "\": ", 0), 0u)
        << untrusted.error().text();

    // OpenSSL's default authorities: the file SSL_CERT_FILE names.
    setenv("SSL_CERT_FILE", cert.c_str(), 1);
    // Being self-signed, the certificate is its own authority once it is named in the file. The
    // variable is read anew for this call, after the earlier Send() had already used the default
    // authorities.
    auto trusted = Send(request, url);
    // Removed straight after the call, so that later tests in this process see the usual
    // authorities again.
    unsetenv("SSL_CERT_FILE");
    // listen_after_bind() returns only after stop(), and the `serving` thread is joined at the end
    // of the test. Stopping before the last assertions lets the test end even if one of them
    // fails.
    server.stop();
    ASSERT_TRUE(trusted.ok()) << trusted.error().text();
    EXPECT_EQ(trusted->status, 200);
    EXPECT_EQ(trusted->body, "{}");
}

TEST(Transport, AnAnswerPastItsLimitFailsWhileItIsRead) {
    // 64 MiB of answer, sent with its length or in chunks, against a limit of
    // 1 MiB; the server counts what it could send.
    constexpr size_t kAnswer = 64u << 20, kLimit = 1u << 20;
    const std::string block(64 * 1024, ' ');
    std::atomic<size_t> sent{0};
    httplib::Server server;
    // Shared by both routes. It hands out 64 KiB per call, so the whole answer would take 1,024
    // calls. sink.done() ends the chunked form, which has no length to stop it. Once the client
    // has gone, write() returns false and the sending stops.
    auto provide = [&](size_t offset, httplib::DataSink& sink) {
        if (offset >= kAnswer) {
            sink.done();
            return true;
        }
        // Counted before the write, so the total is never lower than what was really sent, which
        // keeps the upper bound checked below honest.
        sent += block.size();
        return sink.write(block.data(), block.size());
    };
    server.Get("/length", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content_provider(
            kAnswer, "application/json",
            [&](size_t offset, size_t, httplib::DataSink& sink) { return provide(offset, sink); });
    });
    server.Get("/chunked", [&](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider(
            "application/json",
            [&](size_t offset, httplib::DataSink& sink) { return provide(offset, sink); });
    });
    server.Get("/fits", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(std::string(kLimit, ' '), "application/json");
    });
    const int port = server.bind_to_any_port("127.0.0.1");
    std::jthread serving([&] { server.listen_after_bind(); });
    // Refused from its Content-Length before the body, or as the chunks come.
    for (const char* path : {"/length", "/chunked"}) {
        SCOPED_TRACE(path);
        // Both paths add to the same counter, so it starts again from zero for each.
        sent = 0;
        const std::string url = fmt::format("http://127.0.0.1:{}{}", port, path);
        HTTPRequest request{"GET", url, {}, std::nullopt, std::chrono::seconds(10), std::nullopt};
        request.maxAnswerBytes = kLimit;
        // An answer over the limit is an error as a whole, not a shortened body. Both forms give
        // the same message, although one is known to be too long from its head and the other only
        // after more than 1 MiB has been read.
        auto answer = Send(request, url);
        ASSERT_FALSE(answer.ok());
        EXPECT_EQ(answer.error().text(),
                  "Get \"" + url + "\": the answer is longer than 1048576 bytes");
        // The sockets' buffers take some more than was read, nowhere near the whole.
        EXPECT_LT(sent.load(), kAnswer / 3);
    }
    // The edge of the limit: 1,048,576 bytes against a limit of 1,048,576 must pass, so only a
    // longer answer is refused.
    const std::string url = fmt::format("http://127.0.0.1:{}/fits", port);
    HTTPRequest request{"GET", url, {}, std::nullopt, std::chrono::seconds(10), std::nullopt};
    request.maxAnswerBytes = kLimit;
    auto fits = Send(request, url);
    server.stop();
    ASSERT_TRUE(fits.ok()) << fits.error().text();
    EXPECT_EQ(fits->body.size(), kLimit) << "an answer of the limit is taken whole";
}

TEST(Transport, ARedirectFromHttpsToHttpIsRefused) {
    const SelfSigned tls("rowferry-downgrade");
    ASSERT_TRUE(tls.made);
    const std::string &cert = tls.cert, &key = tls.key;
    // Counts what reaches the plain server, to show that the redirect is refused before the
    // request is sent and not merely reported afterwards.
    std::atomic<int> plainRequests{0};
    httplib::Server plain;
    plain.Get("/x", [&](const httplib::Request&, httplib::Response& res) {
        ++plainRequests;
        res.set_content("{}", "application/json");
    });
    // Bound before the secure server is set up, because the redirect has to name this port.
    const int plainPort = plain.bind_to_any_port("127.0.0.1");
    std::jthread plainServing([&] { plain.listen_after_bind(); });
    httplib::SSLServer secure(cert.c_str(), key.c_str());
    secure.Get("/x", [&](const httplib::Request&, httplib::Response& res) {
        res.set_redirect(fmt::format("http://127.0.0.1:{}/x", plainPort), 302);
    });
    const int securePort = secure.bind_to_any_port("127.0.0.1");
    std::jthread secureServing([&] { secure.listen_after_bind(); });

    const std::string url = fmt::format("https://127.0.0.1:{}/x", securePort);
    HTTPRequest request{"GET", url, {}, std::nullopt, std::chrono::seconds(5), std::nullopt};
    // The certificate must be accepted here, or the call would fail in the handshake and never get
    // to see the redirect.
    setenv("SSL_CERT_FILE", cert.c_str(), 1);
    auto answer = Send(request, url);
    unsetenv("SSL_CERT_FILE");
    // Both servers are stopped ahead of the assertions, since each serving thread is joined when
    // the test ends and would otherwise wait without end.
    secure.stop();
    plain.stop();
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error().text(), "Get \"" + url + "\": redirect from https to http refused");
    EXPECT_EQ(plainRequests.load(), 0);
}

TEST_F(ClientTest, AFailedAnswerIsQuotedUpTo512Bytes) {
    // Cut at a character's start: "é" takes two bytes.
    const std::string longText = std::string(511, 'a') + "é" + std::string(1000, 'b');
    // A body of exactly 512 bytes is quoted whole and without a mark. In the second, byte 512 is
    // the first half of "é", so the cut moves back to 511. The number in brackets is the full
    // length: 511 + 2 + 1000 = 1513.
    struct Case {
        std::string body, error;
    } cases[] = {
        {std::string(512, 'a'), std::string(512, 'a')},
        {longText, std::string(511, 'a') + "... (1513 bytes)"},
    };
    auto cli = Direct();
    for (const auto& c : cases) {
        SetRoutes(Json::array({Route("GET", "/core/status", 500, "text/plain", c.body)}));
        Json result;
        Status err = cli->Get(cli->Address("core/status"), result);
        ASSERT_TRUE(err);
        EXPECT_EQ(err->text(), c.error);
    }
}

TEST_F(ClientTest, BodiesAreSentAsTextBytesOrCompactJSON) {
    SetRoutes(Json::array({Route("POST", "/core/echo", 200, "application/json", "{}")}));
    auto cli = Direct();
    // The fields are given as tag, uid, time and value, yet the JSON expected for it below has its
    // keys in alphabetical order.
    records::RealTimeData record{"t1", "u1", 5, 1.5};
    // Strings go out as they are, without quotes and without a check that they are JSON, and a
    // byte vector goes out as its bytes instead of an array of numbers. Everything else becomes
    // JSON without blanks and with sorted keys, so {"b", "a"} is sent as a, then b.
    struct Case {
        Body body;
        std::string sent;
    } cases[] = {
        {Body("plain text"), "plain text"},
        {Body(std::string("{not json")), "{not json"},
        {Body(std::vector<uint8_t>{'a', 'b'}), "ab"},
        {Body(Json{{"b", 1}, {"a", {1, 2}}}), R"({"a":[1,2],"b":1})"},
        {Body(std::map<std::string, int>{{"x", 1}}), R"({"x":1})"},
        {Body(std::vector<std::string>{"a"}), R"(["a"])"},
        {Body(record), R"({"tagId":"t1","time":5,"uid":"u1","value":1.5})"},
    };
    for (const auto& c : cases) {
        sim.ClearRequests();
        Json result;
        ASSERT_FALSE(cli->Post(cli->Address("core/echo"), c.body, result));
        auto requests = sim.Requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0]["body"], c.sent);
    }
}

TEST_F(ClientTest, NumbersBooleansAndNullAreRefusedBeforeAnythingIsSent) {
    auto cli = Routed();
    Json result;
    // The last two are already JSON values, so the refusal must look inside a Json and not only at
    // the C++ type that was passed.
    for (const Body& body : {Body(true), Body(42), Body(1.5), Body(Json(false)), Body(Json())}) {
        EXPECT_TRUE(cli->Post(cli->Address("core/node"), body, result));
        EXPECT_TRUE(cli->SaveNode(body, result));
        EXPECT_TRUE(cli->ReplaceNodeById("n1", body, result));
        EXPECT_FALSE(cli->PostLatest(body).ok());
    }
    // The client is routed and has no token yet, so an empty log also proves that the body is
    // checked before a token is fetched.
    EXPECT_TRUE(sim.Requests().empty());
}

TEST_F(ClientTest, UnencodableQueryFailsBeforeAnythingIsSent) {
    auto cli = Routed();
    // The byte 0xFF never occurs in UTF-8, so the value cannot be written as JSON. Each call must
    // return this as an error instead of letting an exception out.
    Json bad = {{"filter", "\xff"}};
    Json result;
    EXPECT_TRUE(cli->FindNodeQuery(bad, result));
    EXPECT_TRUE(cli->FindWarnQuery(true, bad, result));
    EXPECT_TRUE(cli->FindExtQuery("t", bad, result));
    EXPECT_FALSE(cli->GetLatest(bad).ok());
    EXPECT_FALSE(cli->GetQuery(bad).ok());
    // As above, not even a token request may have been sent.
    EXPECT_TRUE(sim.Requests().empty());
}

TEST_F(ClientTest, PathArgumentsAreEscapedButKeepTheirSlashes) {
    auto cli = Direct();
    Json result;
    // The results are ignored, since only the paths sent matter. A blank in a path becomes "%20",
    // unlike the "+" used in query strings.
    cli->FindGatewayByType("db Client", result);
    // The slash is not escaped, so an id of "a/b" adds two path segments.
    cli->FindModelById("a/b", result);
    auto requests = sim.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0]["path"], "/gateway/gateway/type/db%20Client");
    EXPECT_EQ(requests[1]["path"], "/core/model/a/b");
}

TEST_F(ClientTest, FindNodeQuerySendsOneFormEncodedQueryParameter) {
    auto cli = Direct();
    std::vector<std::map<std::string, Json>> nodes;
    ASSERT_FALSE(cli->FindNodeQuery({{"filter", {{"modelId", "m1"}}}}, nodes));
    ASSERT_EQ(nodes.size(), 1u);
    EXPECT_EQ(nodes[0]["uid"], "u1");
    auto requests = sim.Requests();
    ASSERT_EQ(requests.size(), 1u);
    // Decoded, this is query={"filter":{"modelId":"m1"}}: the whole query travels as compact JSON
    // in a single parameter. The filter leaves n1 out of the fixture's two nodes.
    EXPECT_EQ(requests[0]["query"], "query=%7B%22filter%22%3A%7B%22modelId%22%3A%22m1%22%7D%7D");
}

TEST_F(ClientTest, FindGatewayByTypeAnswersTheRecordsOfThatType) {
    auto cli = Direct();
    Json gateways;
    ASSERT_FALSE(cli->FindGatewayByType("dbClient", gateways));
    ASSERT_EQ(gateways.size(), 1u);
    EXPECT_EQ(gateways[0]["id"], "g1");
}

// Every operation: the method, the path as sent and the query string as sent.
TEST_F(ClientTest, EveryOperationUsesItsVerbPathAndQuery) {
    using Op = std::function<void(Client&, Json&)>;
    // `qs` is this value as compact JSON, percent-encoded under the name "query". The two must be
    // changed together.
    const Json q = {{"filter", {{"a", 1}}}};
    const std::string qs = "query=%7B%22filter%22%3A%7B%22a%22%3A1%7D%7D";
    const Json d = {{"name", "x"}};
    // The operations' results are not looked at, because most of the ids do not exist in the
    // fixture; each case is judged by the request it sends. Parameters are sorted by name, so
    // "archive" comes before "query". GetQuery puts its query in the URL, while PostQuery sends
    // the same value as the body and leaves the query string empty.
    struct Case {
        Op op;
        std::string method, path, query;
    } cases[] = {
        {[&](Client& c, Json& r) { c.FindEventQuery(q, r); }, "GET", "/event/event", qs},
        {[&](Client& c, Json& r) { c.FindEventById("1", r); }, "GET", "/event/event/1", ""},
        {[&](Client& c, Json& r) { c.SaveEvent(d, r); }, "POST", "/event/event", ""},
        {[&](Client& c, Json& r) { c.DelEventById("1", r); }, "DELETE", "/event/event/1", ""},
        {[&](Client& c, Json& r) { c.UpdateEventById("1", d, r); }, "PATCH", "/event/event/1", ""},
        {[&](Client& c, Json& r) { c.ReplaceEventById("1", d, r); }, "PUT", "/event/event/1", ""},
        {[&](Client& c, Json& r) { c.FindHandlerQuery(q, r); }, "GET", "/event/eventHandler", qs},
        {[&](Client& c, Json& r) { c.FindHandlerById("1", r); }, "GET", "/event/eventHandler/1",
         ""},
        {[&](Client& c, Json& r) { c.SaveHandler(d, r); }, "POST", "/event/eventHandler", ""},
        {[&](Client& c, Json& r) { c.DelHandlerById("1", r); }, "DELETE", "/event/eventHandler/1",
         ""},
        {[&](Client& c, Json& r) { c.UpdateHandlerById("1", d, r); }, "PATCH",
         "/event/eventHandler/1", ""},
        {[&](Client& c, Json& r) { c.ReplaceHandlerById("1", d, r); }, "PUT",
         "/event/eventHandler/1", ""},
        {[&](Client& c, Json& r) { c.FindModelQuery(q, r); }, "GET", "/core/model", qs},
        {[&](Client& c, Json& r) { c.FindModelById("1", r); }, "GET", "/core/model/1", ""},
        {[&](Client& c, Json& r) { c.SaveModel(d, r); }, "POST", "/core/model", ""},
        {[&](Client& c, Json& r) { c.DelModelById("1", r); }, "DELETE", "/core/model/1", ""},
        {[&](Client& c, Json& r) { c.UpdateModelById("1", d, r); }, "PATCH", "/core/model/1", ""},
        {[&](Client& c, Json& r) { c.ReplaceModelById("1", d, r); }, "PUT", "/core/model/1", ""},
        {[&](Client& c, Json& r) { c.FindNodeQuery(q, r); }, "GET", "/core/node", qs},
        {[&](Client& c, Json& r) { c.FindNodeById("1", r); }, "GET", "/core/node/1", ""},
        {[&](Client& c, Json& r) { c.FindTagsById("1", r); }, "GET", "/core/node/tag/1", ""},
        {[&](Client& c, Json& r) { c.SaveNode(d, r); }, "POST", "/core/node", ""},
        {[&](Client& c, Json& r) { c.DelNodeById("1", r); }, "DELETE", "/core/node/1", ""},
        {[&](Client& c, Json& r) { c.UpdateNodeById("1", d, r); }, "PATCH", "/core/node/1", ""},
        {[&](Client& c, Json& r) { c.ReplaceNodeById("1", d, r); }, "PUT", "/core/node/1", ""},
        {[&](Client& c, Json& r) { c.FindSettingQuery(q, r); }, "GET", "/core/setting", qs},
        {[&](Client& c, Json& r) { c.FindSettingById("1", r); }, "GET", "/core/setting/1", ""},
        {[&](Client& c, Json& r) { c.SaveSetting(d, r); }, "POST", "/core/setting", ""},
        {[&](Client& c, Json& r) { c.DelSettingById("1", r); }, "DELETE", "/core/setting/1", ""},
        {[&](Client& c, Json& r) { c.UpdateSettingById("1", d, r); }, "PATCH", "/core/setting/1",
         ""},
        {[&](Client& c, Json& r) { c.ReplaceSettingById("1", d, r); }, "PUT", "/core/setting/1",
         ""},
        {[&](Client& c, Json& r) { c.FindTableQuery(q, r); }, "GET", "/core/table", qs},
        {[&](Client& c, Json& r) { c.FindTableById("1", r); }, "GET", "/core/table/1", ""},
        {[&](Client& c, Json& r) { c.SaveTable(d, r); }, "POST", "/core/table", ""},
        {[&](Client& c, Json& r) { c.DelTableById("1", r); }, "DELETE", "/core/table/1", ""},
        {[&](Client& c, Json& r) { c.UpdateTableById("1", d, r); }, "PATCH", "/core/table/1", ""},
        {[&](Client& c, Json& r) { c.ReplaceTableById("1", d, r); }, "PUT", "/core/table/1", ""},
        {[&](Client& c, Json& r) { c.FindUserQuery(Json::object(), r); }, "GET", "/core/user",
         "query=%7B%7D"},
        {[&](Client& c, Json& r) { c.FindUserById("1", r); }, "GET", "/core/user/1", ""},
        {[&](Client& c, Json& r) { c.SaveUser(d, r); }, "POST", "/core/user", ""},
        {[&](Client& c, Json& r) { c.DelUserById("1", r); }, "DELETE", "/core/user/1", ""},
        {[&](Client& c, Json& r) { c.UpdateUserById("1", d, r); }, "PATCH", "/core/user/1", ""},
        {[&](Client& c, Json& r) { c.ReplaceUserById("1", d, r); }, "PUT", "/core/user/1", ""},
        {[&](Client& c, Json& r) { c.FindWarnQuery(false, Json::object(), r); }, "GET",
         "/warning/warning", "archive=false&query=%7B%7D"},
        {[&](Client& c, Json& r) { c.FindWarnById("1", true, r); }, "GET", "/warning/warning/1",
         "archive=true"},
        {[&](Client& c, Json& r) { c.SaveWarn(d, false, r); }, "POST", "/warning/warning",
         "archive=false"},
        {[&](Client& c, Json& r) { c.DelWarnById("1", true, r); }, "DELETE", "/warning/warning/1",
         "archive=true"},
        {[&](Client& c, Json& r) { c.UpdateWarnById("1", true, d, r); }, "PATCH",
         "/warning/warning/1", "archive=true"},
        {[&](Client& c, Json& r) { c.ReplaceWarnById("1", false, d, r); }, "PUT",
         "/warning/warning/1", "archive=false"},
        {[&](Client& c, Json& r) { c.FindGatewayQuery(q, r); }, "GET", "/gateway/gateway", qs},
        {[&](Client& c, Json& r) { c.FindGatewayById("1", r); }, "GET", "/gateway/gateway/1", ""},
        {[&](Client& c, Json& r) { c.FindGatewayByType("t", r); }, "GET", "/gateway/gateway/type/t",
         ""},
        {[&](Client& c, Json& r) { c.SaveGateway(d, r); }, "POST", "/gateway/gateway", ""},
        {[&](Client& c, Json& r) { c.DelGatewayById("1", r); }, "DELETE", "/gateway/gateway/1", ""},
        {[&](Client& c, Json& r) { c.UpdateGatewayById("1", d, r); }, "PATCH", "/gateway/gateway/1",
         ""},
        {[&](Client& c, Json& r) { c.ReplaceGatewayById("1", d, r); }, "PUT", "/gateway/gateway/1",
         ""},
        {[&](Client& c, Json& r) { c.FindLogQuery(q, r); }, "GET", "/core/log", qs},
        {[&](Client& c, Json& r) { c.FindLogById("1", r); }, "GET", "/core/log/1", ""},
        {[&](Client& c, Json& r) { c.SaveLog(d, r); }, "POST", "/core/log", ""},
        {[&](Client& c, Json& r) { c.DelLogById("1", r); }, "DELETE", "/core/log/1", ""},
        {[&](Client& c, Json& r) { c.UpdateLogById("1", d, r); }, "PATCH", "/core/log/1", ""},
        {[&](Client& c, Json& r) { c.ReplaceLogById("1", d, r); }, "PUT", "/core/log/1", ""},
        // Data operations.
        {[&](Client& c, Json&) { c.PostLatest(Json::array()); }, "POST", "/core/data/latest", ""},
        {[&](Client& c, Json&) { c.GetQuery(q); }, "GET", "/core/data/query", qs},
        {[&](Client& c, Json&) { c.PostQuery(q); }, "POST", "/core/data/query", ""},
        {[&](Client& c, Json& r) { c.ChangeCommand("d1", d, r); }, "POST",
         "/driver/driver/d1/command", ""},
        {[&](Client& c, Json&) { c.DriverConfig("d1", "s1"); }, "GET",
         "/driver/driver/d1/s1/config", ""},
        {[&](Client& c, Json& r) { c.FindExtQuery("t", q, r); }, "GET", "/core/ext/t", qs},
        {[&](Client& c, Json& r) { c.SaveExt("t", d, r); }, "POST", "/core/ext/t", ""},
        {[&](Client& c, Json& r) { c.SaveManyExt("t", Json::array({d}), r); }, "POST",
         "/core/ext/t/many", ""},
        {[&](Client& c, Json& r) { c.FindExtById("t", "1", r); }, "GET", "/core/ext/t/1", ""},
        {[&](Client& c, Json& r) { c.DelExtById("t", "1", r); }, "DELETE", "/core/ext/t/1", ""},
        {[&](Client& c, Json& r) { c.UpdateExtById("t", "1", d, r); }, "PATCH", "/core/ext/t/1",
         ""},
        {[&](Client& c, Json& r) { c.ReplaceExtById("t", "1", d, r); }, "PUT", "/core/ext/t/1", ""},
        {[&](Client& c, Json& r) { c.DelExtAll("t", r); }, "DELETE", "/core/ext/t", ""},
    };
    auto cli = Direct();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.path);
        sim.ClearRequests();
        Json result;
        c.op(*cli, result);
        auto requests = sim.Requests();
        // Exactly one request per operation. Direct mode matters here, since a routed client would
        // add a token request.
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0]["method"], c.method);
        EXPECT_EQ(requests[0]["path"], c.path);
        EXPECT_EQ(requests[0]["query"], c.query);
        // GET and DELETE must go out without a body, while the three writing verbs must have one.
        bool sendsBody = c.method == "POST" || c.method == "PUT" || c.method == "PATCH";
        EXPECT_EQ(requests[0]["body"].get<std::string>().empty(), !sendsBody);
    }
}

TEST_F(ClientTest, ExtensionRowsRoundTrip) {
    auto cli = Direct();
    Json rows;
    ASSERT_FALSE(cli->SaveManyExt(
        "t", Json::array({{{"id", "r1"}, {"v", 1}}, {{"id", "r2"}, {"v", 2}}}), rows));
    // An update merges: r1 keeps its "v" and gains "w".
    ASSERT_FALSE(cli->UpdateExtById("t", "r1", Json{{"w", 3}}, rows));
    EXPECT_EQ(rows, Json({{"id", "r1"}, {"v", 1}, {"w", 3}}));
    // A replacement drops the old fields: r2 loses its "v" and keeps only its id beside the new
    // "z". This leaves r2 as the one row that the filter on "z" can find.
    ASSERT_FALSE(cli->ReplaceExtById("t", "r2", Json{{"z", 4}}, rows));
    EXPECT_EQ(rows, Json({{"id", "r2"}, {"z", 4}}));
    ASSERT_FALSE(cli->FindExtQuery("t", {{"filter", {{"z", 4}}}}, rows));
    EXPECT_EQ(rows, Json::array({{{"id", "r2"}, {"z", 4}}}));
    ASSERT_FALSE(cli->DelExtAll("t", rows));
    // An emptied table answers a query with an empty array, whereas asking for a single row by id
    // is an error.
    ASSERT_FALSE(cli->FindExtQuery("t", Json::object(), rows));
    EXPECT_EQ(rows, Json::array());
    EXPECT_EQ(cli->FindExtById("t", "r2", rows)->text(), "not found");
}

TEST_F(ClientTest, DelExtAllSendsOneBareDelete) {
    auto cli = Direct();
    Json result;
    ASSERT_FALSE(cli->DelExtAll("my table", result));
    auto requests = sim.Requests();
    // A single DELETE on the table's own path removes all rows; the client neither lists them
    // first nor deletes them one by one.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["method"], "DELETE");
    EXPECT_EQ(requests[0]["path"], "/core/ext/my%20table");
    EXPECT_EQ(requests[0]["query"], "");
    EXPECT_EQ(requests[0]["body"], "");
}

TEST_F(ClientTest, GetLatestAnswers) {
    auto cli = Direct();
    auto all = cli->GetLatest(Json::array());
    ASSERT_TRUE(all.ok());
    EXPECT_TRUE(all->empty());
    // "%5B%5D" is "[]": an empty list of tags is still sent as a query and does not skip the
    // request.
    EXPECT_EQ(sim.Requests()[0]["query"], "query=%5B%5D");

    // A null body counts as no records, the same as an empty array, and not as a decoding failure.
    // The error text of a failed answer is trimmed.
    struct Case {
        int status;
        std::string body;
        std::optional<std::string> error;
    } cases[] = {{200, "[]", std::nullopt},
                 {200, "null", std::nullopt},
                 {404, " no such asset \n", "no such asset"}};
    for (const auto& c : cases) {
        SetRoutes(
            Json::array({Route("GET", "/core/data/latest", c.status, "application/json", c.body)}));
        auto latest = cli->GetLatest(Json::array({{{"uid", "u1"}, {"tagId", "t1"}}}));
        ASSERT_EQ(latest.ok(), !c.error) << c.body;
        if (c.error) {
            EXPECT_EQ(latest.error().text(), *c.error);
        } else {
            EXPECT_TRUE(latest->empty());
        }
    }
}

TEST_F(ClientTest, HistoryQueryAnswers) {
    auto cli = Direct();
    // The outer result tells whether the call succeeded and the inner optional whether there was
    // any data, so both are checked before the value is used.
    auto data = cli->GetQuery({{"sql", "select"}});
    ASSERT_TRUE(data.ok());
    ASSERT_TRUE(data->has_value());
    const auto& series = (*data)->Results.at(0).Series.at(0);
    EXPECT_EQ(series.Name, "s");
    EXPECT_EQ(series.Columns, (std::vector<std::string>{"time", "v"}));
    EXPECT_EQ(series.Values.at(0).at(1), 2.5);

    // A null answer is a success without data. The same route would answer both verbs; it is
    // reached here through PostQuery.
    SetRoutes(Json::array({Route("*", "/core/data/query", 200, "application/json", "null")}));
    auto none = cli->PostQuery(Json{{"sql", "select"}});
    ASSERT_TRUE(none.ok());
    EXPECT_FALSE(none->has_value());
}

TEST_F(ClientTest, DriverConfigIsRawAndNeedsStatus200) {
    auto cli = Routed();
    auto config = cli->DriverConfig("d1", "s1");
    ASSERT_TRUE(config.ok()) << config.error().text();
    // The text comes back undecoded, so it is compared as a string.
    EXPECT_EQ(*config, R"({"a":1})");

    SetRoutes(Json::array(
        {Route("GET", "/driver/driver/d1/s1/config", 201, "application/json", " {\"a\":1} ")}));
    // Stricter than Get(), which accepts a 201: here anything but 200 is an error, even with a
    // well-formed body. The message quotes that body with its outer blanks removed.
    auto created = cli->DriverConfig("d1", "s1");
    ASSERT_FALSE(created.ok());
    EXPECT_EQ(created.error().text(), "请求状态:201,响应:{\"a\":1}");

    auto requests = sim.Requests();
    // Two calls and two requests, so this operation fetches no token even on a routed client, and
    // the loop below confirms that it sends no Authorization header either.
    ASSERT_EQ(requests.size(), 2u);
    for (const auto& r : requests) {
        EXPECT_EQ(r["path"], "/driver/driver/d1/s1/config");
        EXPECT_FALSE(r["headers"].contains("Authorization"));
        EXPECT_EQ(r["headers"]["Request-Type"], "service");
        EXPECT_EQ(r["headers"]["Content-Type"], "application/json");
        EXPECT_EQ(r["headers"]["Accept"], "application/json");
    }
}

}  // namespace
}  // namespace rowferry::platform
