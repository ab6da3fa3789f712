#pragma once
// The HTTP server stack: a router of our own (method and path routes, route
// groups with a prefix and layers of their own, catch-all routes) over
// cpp-httplib's transport.
//
// A request runs: the router picks the route (or a not-found/method-not-allowed
// handler), then the server layers in the order of Use (cross-origin, recovery,
// authentication), then the route's group layers, then the handler. A handler
// or layer reports failure by returning an Err; the server's error handler
// turns it into the answer. Answers are buffered in the Context and sent when
// the chain has returned, so a handler may still be recovered after it wrote.
//
// Routes and layers are registered before serving starts and never change
// afterwards, so serving needs no lock.

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace rowferry::http::server {

// A failure reported by a layer or a handler; a null Err means success.
class Failure {
  public:
    virtual ~Failure() = default;
    virtual std::string Error() const = 0;
};
using Err = std::shared_ptr<const Failure>;

// A failure that only carries its text; the error handler answers it with 400.
class PlainError final : public Failure {
  public:
    explicit PlainError(std::string message) : message_(std::move(message)) {}
    std::string Error() const override { return message_; }

  private:
    std::string message_;
};
Err MakeError(std::string message);

// The server's own HTTP failures: status and reason phrase.
class StatusError final : public Failure {
  public:
    StatusError(int code, std::string message) : Code(code), Message(std::move(message)) {}
    std::string Error() const override { return Message; }
    int Code;
    std::string Message;
};
Err NotFound();
Err MethodNotAllowed();

// Case-insensitive header map, one entry per header line.
struct CaseLess {
    bool operator()(const std::string& a, const std::string& b) const;
};
using Headers = std::multimap<std::string, std::string, CaseLess>;

// The answer being built for one request.
struct Response {
    int status = 200;
    Headers headers;
    std::string body;
    // True once an answer was written: later errors send nothing more.
    bool committed = false;
};

// One request and its answer, handed to every layer and handler.
class Context {
  public:
    explicit Context(const httplib::Request& request) : req_(request) {}

    const std::string& Method() const;
    // The decoded request path.
    const std::string& Path() const;
    // A path parameter: ":name" segments by name, the catch-all rest by "*".
    std::string Param(const std::string& name) const;
    // The first value of a query parameter ("" when absent).
    std::string QueryParam(const std::string& name) const;
    bool HasQueryParam(const std::string& name) const;
    const std::string& Body() const;
    // The first value of a request header ("" when absent).
    std::string RequestHeader(const std::string& name) const;
    // How many times the request carries the header `name`.
    size_t RequestHeaderCount(const std::string& name) const;
    // The peer's address.
    const std::string& RemoteAddr() const;

    // Response headers: Set replaces, Add appends a value, Del removes.
    void SetHeader(const std::string& name, const std::string& value);
    void AddHeader(const std::string& name, const std::string& value);
    void DelHeader(const std::string& name);

    // Answers. JSON escapes <, > and &, ends with a line end and is indented
    // when the query has "pretty".
    void JSON(int code, const nlohmann::json& value);
    void String(int code, std::string_view text);
    void Blob(int code, std::string_view content_type, std::string body);
    void NoContent(int code);
    bool Committed() const { return res_.committed; }

    Response& Res() { return res_; }
    const Response& Res() const { return res_; }

  private:
    friend class Server;
    const httplib::Request& req_;
    std::map<std::string, std::string> params_;
    Response res_;
};

using HandlerFunc = std::function<Err(Context&)>;
// A layer wraps the handler behind it.
using MiddlewareFunc = std::function<HandlerFunc(HandlerFunc next)>;
using ErrorHandler = std::function<void(const Err&, Context&)>;

// The JSON text of an answer: <, >, & and the two line separators escaped as
// \u escapes, invalid UTF-8 replaced, a line end at the end.
std::string EncodeJSON(const nlohmann::json& value, bool pretty);

class Server;
class Transport;

// Runs `work` for a thread of the role `role`, catching what escapes it; false
// when something did.
using Guard = std::function<bool(std::string_view role, const std::function<void()>& work)>;

// Bounds of the transport (see transport.h for how each is kept).
struct Options {
    size_t maxBodyBytes = 4 << 20;
    size_t maxHeaderCount = 100;
    size_t maxHeaderBytes = 64 << 10;
    std::chrono::seconds keepAliveTimeout{5};
    size_t keepAliveRequests = 100;
    std::chrono::seconds readTimeout{10};
    // Threads serving connections.
    size_t workers = 8;
    // Runs each worker; empty: a catch-all that logs what escapes.
    Guard guard;
};

// Routes sharing a path prefix and the group's layers. A route gets the layers
// that were added before it was registered. Pass the group by reference: a
// copy does not see layers added to the original afterwards.
//
//   group.GET("/columns", [](http::server::Context& c) -> http::server::Err {
//       c.JSON(200, nlohmann::json::array({"id", "name"}));
//       return nullptr;  // or return http::errors::NewHTTPError(400, "json", "...");
//   });
class Group {
  public:
    Group(Server& server, std::string prefix) : server_(&server), prefix_(std::move(prefix)) {}

    // Adds a layer; also routes every method on the bare prefix and on
    // prefix + "/*" to the not-found error, so unknown paths under the prefix
    // pass through the group's layers.
    void Use(MiddlewareFunc layer);
    void Add(const std::string& method, const std::string& path, HandlerFunc handler);
    void GET(const std::string& path, HandlerFunc handler) { Add("GET", path, std::move(handler)); }
    void POST(const std::string& path, HandlerFunc handler) {
        Add("POST", path, std::move(handler));
    }
    void PUT(const std::string& path, HandlerFunc handler) { Add("PUT", path, std::move(handler)); }
    void PATCH(const std::string& path, HandlerFunc h) { Add("PATCH", path, std::move(h)); }
    void DELETE(const std::string& path, HandlerFunc h) { Add("DELETE", path, std::move(h)); }
    // Every method.
    void Any(const std::string& path, HandlerFunc handler) { Add("*", path, std::move(handler)); }

  private:
    Server* server_;
    std::string prefix_;
    std::vector<MiddlewareFunc> layers_;
};

class Server {
  public:
    explicit Server(Options options = {});
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Server layers run for every request, in the order added.
    void Use(MiddlewareFunc layer);
    void SetErrorHandler(ErrorHandler handler);
    // `method` "*" serves every method. Patterns: static segments, ":name"
    // segments and a final "*" for the rest of the path.
    void Add(const std::string& method, const std::string& path, HandlerFunc handler);
    Group NewGroup(std::string prefix) { return Group(*this, std::move(prefix)); }

    // Opens the listener at "host:port" (IPv6 literal without brackets; empty
    // host: all interfaces); port 0 picks a free one. Returns the port.
    Result<int> Bind(const std::string& host, int port);
    // Serves on the calling thread until Close; true when ended by Close.
    bool Serve();
    // Closes the listener and the connections at once; also when Serve has
    // not begun yet (it then returns at once).
    void Close();

    // Runs one request through the router and the chain (used by the transport).
    void Dispatch(const httplib::Request& request, httplib::Response& response);
    // The error handler's answer to a refusal of the transport with `code`.
    Response Refusal(int code, const httplib::Request& request);

  private:
    struct Route;
    const Route* Find(const std::string& path, std::map<std::string, std::string>& params) const;

    std::unique_ptr<Transport> http_;
    std::mutex stateMu_;  // guards closed_ and started_
    bool closed_ = false;
    bool started_ = false;
    std::atomic<bool> returned_{false};  // Serve has returned
    std::vector<MiddlewareFunc> layers_;
    ErrorHandler errorHandler_;
    std::vector<std::unique_ptr<Route>> routes_;
};

// Layers of the server.
MiddlewareFunc CORS();
// Turns an exception escaping the chain behind it into a logged
// "[PANIC RECOVER] " line and a plain error.
MiddlewareFunc Recover();
// gzip compression of the answers of the routes behind it.
MiddlewareFunc Gzip(int level);
// At most `limit` requests inside the handlers behind it at once; one more is
// answered at once with 503 and `message`. Every handler wrapped by the same
// layer value counts against the same limit.
MiddlewareFunc InFlight(size_t limit, std::string message);

}  // namespace rowferry::http::server
