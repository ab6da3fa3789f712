/*
 * Routes requests to handlers, runs them through layers and controls the listening socket, on top
 * of cpp-httplib. Routes are kept as path segments with one handler per method. For each request
 * Dispatch finds the best route, wraps its handler in the server's layers, passes a returned error
 * to the error handler and hands the buffered Response to the transport. It reads routes and
 * layers without a lock, so they have to be complete before serving starts. Bind comes first, then
 * Serve, which blocks until Close is called from another thread or listening ends by itself.
 */
#include "http/server/server.h"

#include <httplib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "base/logger/logger.h"
#include "http/server/transport.h"

namespace rowferry::http::server {
namespace {

// The numeric order is the precedence: Server::Find compares lists of these values and the larger
// one wins.
enum class Segment { Any = 0, Param = 1, Static = 2 };

// /a/b gives a and b; /a/ gives a and an empty part, so a trailing slash makes a different path.
// The empty path and / both give one empty part.
std::vector<std::string> SplitPath(const std::string& path) {
    std::vector<std::string> parts;
    size_t start = path.empty() || path[0] != '/' ? 0 : 1;
    while (true) {
        size_t slash = path.find('/', start);
        parts.push_back(path.substr(start, slash == std::string::npos ? slash : slash - start));
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    return parts;
}

Segment KindOf(const std::string& segment) {
    if (segment == "*") return Segment::Any;
    if (!segment.empty() && segment[0] == ':') return Segment::Param;
    return Segment::Static;
}

// Wraps from last to first, so the first layer of the list ends up outermost and sees the request
// first.
HandlerFunc Chain(HandlerFunc handler, const std::vector<MiddlewareFunc>& layers) {
    for (auto it = layers.rbegin(); it != layers.rend(); ++it) handler = (*it)(std::move(handler));
    return handler;
}

HandlerFunc Failing(Err (*make)()) {
    return [make](Context&) { return make(); };
}

void DefaultErrorHandler(const Err& err, Context& c) {
    if (c.Committed()) return;
    auto status = dynamic_cast<const StatusError*>(err.get());
    c.String(status ? status->Code : 400, err->Error());
}

}  // namespace

Err MakeError(std::string message) {
    return std::make_shared<PlainError>(std::move(message));
}

Err NotFound() {
    return std::make_shared<StatusError>(404, "Not Found");
}

Err MethodNotAllowed() {
    return std::make_shared<StatusError>(405, "Method Not Allowed");
}

// Makes Content-Type and content-type the same key. The casts are needed because tolower is
// undefined for negative char values.
bool CaseLess::operator()(const std::string& a, const std::string& b) const {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) <
               std::tolower(static_cast<unsigned char>(y));
    });
}

// ---- Context ----

const std::string& Context::Method() const {
    return req_.method;
}
const std::string& Context::Path() const {
    return req_.path;
}
std::string Context::Param(const std::string& name) const {
    auto it = params_.find(name);
    // An unknown name and a catch-all that matched an empty rest look the same to the caller.
    return it == params_.end() ? std::string() : it->second;
}
std::string Context::QueryParam(const std::string& name) const {
    return req_.get_param_value(name);
}
bool Context::HasQueryParam(const std::string& name) const {
    return req_.has_param(name);
}
const std::string& Context::Body() const {
    return req_.body;
}
std::string Context::RequestHeader(const std::string& name) const {
    return req_.get_header_value(name);
}
size_t Context::RequestHeaderCount(const std::string& name) const {
    return req_.get_header_value_count(name);
}
const std::string& Context::RemoteAddr() const {
    return req_.remote_addr;
}

void Context::SetHeader(const std::string& name, const std::string& value) {
    DelHeader(name);
    AddHeader(name, value);
}
void Context::AddHeader(const std::string& name, const std::string& value) {
    res_.headers.emplace(name, value);
}
void Context::DelHeader(const std::string& name) {
    res_.headers.erase(name);
}

void Context::JSON(int code, const nlohmann::json& value) {
    Blob(code, "application/json; charset=UTF-8", EncodeJSON(value, HasQueryParam("pretty")));
}

void Context::String(int code, std::string_view text) {
    Blob(code, "text/plain; charset=UTF-8", std::string(text));
}

// Just buffers the answer. `committed` tells the error handlers that an answer exists and must be
// left alone; a second call here still replaces the first.
void Context::Blob(int code, std::string_view content_type, std::string body) {
    SetHeader("Content-Type", std::string(content_type));
    res_.status = code;
    res_.body = std::move(body);
    res_.committed = true;
}

void Context::NoContent(int code) {
    res_.status = code;
    res_.body.clear();
    res_.committed = true;
}

std::string EncodeJSON(const nlohmann::json& value, bool pretty) {
    std::string text =
        value.dump(pretty ? 2 : -1, ' ', false, nlohmann::json::error_handler_t::replace);
    std::string out;
    out.reserve(text.size() + 1);
    for (size_t i = 0; i < text.size(); ++i) {
        char ch = text[i];
        if (ch == '<') {
            out += "\\u003c";
        } else if (ch == '>') {
            out += "\\u003e";
        } else if (ch == '&') {
            out += "\\u0026";
        } else if (ch == '\xE2' && i + 2 < text.size() && text[i + 1] == '\x80' &&
                   (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
            out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
            // Together with the loop's own step this passes over the three UTF-8 bytes of the
            // separator.
            i += 2;
        } else {
            out += ch;
        }
    }
    out += '\n';
    return out;
}

// ---- Routing ----

struct Server::Route {
    std::vector<std::string> segments;
    std::map<std::string, HandlerFunc> byMethod;  // "*" serves every method

    // Matches the path and fills the parameters; the kinds of the segments
    // rank competing routes (static before parameter before catch-all).
    bool Match(const std::vector<std::string>& parts, std::map<std::string, std::string>& params,
               std::vector<Segment>& rank) const {
        params.clear();
        rank.clear();
        for (size_t i = 0; i < segments.size(); ++i) {
            Segment kind = KindOf(segments[i]);
            if (kind == Segment::Any) {
                if (i >= parts.size()) return false;
                std::string rest = parts[i];
                for (size_t j = i + 1; j < parts.size(); ++j) rest += "/" + parts[j];
                params["*"] = rest;
                rank.push_back(kind);
                return true;
            }
            if (i >= parts.size()) return false;
            if (kind == Segment::Static && segments[i] != parts[i]) return false;
            if (kind == Segment::Param) {
                // A parameter needs a value: /users/ does not match /users/:id.
                if (parts[i].empty()) return false;
                params[segments[i].substr(1)] = parts[i];
            }
            rank.push_back(kind);
        }
        return segments.size() == parts.size();
    }
};

Server::Server(Options options) : errorHandler_(DefaultErrorHandler) {
    if (!options.guard) {
        options.guard = [](std::string_view role, const std::function<void()>& work) {
            try {
                work();
                return true;
            } catch (const std::exception& e) {
                base::logger::Errorf("thread {} failed: {}", role, e.what());
            } catch (...) {
                base::logger::Errorf("thread {} failed: unknown exception", role);
            }
            return false;
        };
    }
    // The callbacks hold `this`, so the Server must stay at its address while the transport
    // exists.
    http_ = std::make_unique<Transport>(
        std::move(options),
        [this](const httplib::Request& req, httplib::Response& res) { Dispatch(req, res); },
        [this](int code, const httplib::Request& req) { return Refusal(code, req); });
    // Only SO_REUSEADDR: the transport's default SO_REUSEPORT would let a
    // second process share a port in use instead of failing.
    http_->set_socket_options([](socket_t sock) {
        int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    });
}

Server::~Server() = default;

void Server::Use(MiddlewareFunc layer) {
    layers_.push_back(std::move(layer));
}

void Server::SetErrorHandler(ErrorHandler handler) {
    errorHandler_ = std::move(handler);
}

void Server::Add(const std::string& method, const std::string& path, HandlerFunc handler) {
    auto segments = SplitPath(path);
    // Two routes are the same when their segments are equal, parameter names included. Adding a
    // method again replaces its handler.
    auto it = std::find_if(routes_.begin(), routes_.end(),
                           [&](const auto& r) { return r->segments == segments; });
    if (it == routes_.end()) {
        routes_.push_back(std::make_unique<Route>());
        routes_.back()->segments = std::move(segments);
        it = routes_.end() - 1;
    }
    (*it)->byMethod[method] = std::move(handler);
}

const Server::Route* Server::Find(const std::string& path,
                                  std::map<std::string, std::string>& params) const {
    auto parts = SplitPath(path);
    const Route* best = nullptr;
    std::vector<Segment> bestRank, rank;
    std::map<std::string, std::string> found;
    for (const auto& route : routes_) {
        if (!route->Match(parts, found, rank)) continue;
        // Ranks are compared from the left: for /users/me the route /users/me has static, static
        // and beats /users/:id with static, parameter. On a tie the route registered first stays.
        // `params` is copied from `found` just for a better route, since Match overwrites its
        // output even when it fails.
        if (best == nullptr || rank > bestRank) {
            best = route.get();
            bestRank = rank;
            params = found;
        }
    }
    return best;
}

void Server::Dispatch(const httplib::Request& request, httplib::Response& response) {
    Context c(request);
    HandlerFunc handler;
    if (const Route* route = Find(request.path, c.params_)) {
        auto pick = [&](const std::string& method) -> const HandlerFunc* {
            auto it = route->byMethod.find(method);
            return it == route->byMethod.end() ? nullptr : &it->second;
        };
        // The route was chosen by path alone, so if neither the method nor a fallback below is
        // found the answer is 405, even when a less specific route has that method.
        const HandlerFunc* h = pick(request.method);
        // HEAD is served by the GET route; the transport drops the body.
        if (h == nullptr && request.method == "HEAD") h = pick("GET");
        if (h == nullptr) h = pick("*");
        handler = h ? *h : Failing(MethodNotAllowed);
    } else {
        handler = Failing(NotFound);
    }

    // The 404 and 405 handlers are wrapped as well, so the layers also act on requests without a
    // handler.
    Err err = Chain(std::move(handler), layers_)(c);
    if (err) errorHandler_(err, c);
    Transport::Fill(std::move(c.Res()), response);
}

// Builds an error answer outside Dispatch: the error handler gives it its form, but the layers do
// not run.
Response Server::Refusal(int code, const httplib::Request& request) {
    Context c(request);
    errorHandler_(std::make_shared<StatusError>(code, Transport::Reason(code)), c);
    return std::move(c.Res());
}

// ---- Listening ----

Result<int> Server::Bind(const std::string& host, int port) {
    auto bind = [&](const std::string& at) {
        // Cleared so that a failure that sets no errno is not reported with the text of an older
        // error.
        errno = 0;
        if (port != 0) return http_->bind_to_port(at, port) ? port : -1;
        int bound = http_->bind_to_any_port(at);
        return bound > 0 ? bound : -1;
    };
    // All interfaces: both address families where the host has IPv6, else IPv4.
    int bound = host.empty() ? bind("::") : bind(host);
    if (bound < 0 && host.empty()) bound = bind("0.0.0.0");
    if (bound < 0) {
        // Brackets keep the colons of an IPv6 address apart from the port, as in [::1]:8080.
        std::string address = host.find(':') != std::string::npos ? "[" + host + "]" : host;
        return Error{fmt::format("listen tcp {}:{}: bind: {}", address, port,
                                 errno ? std::strerror(errno) : "cannot listen")};
    }
    http_->SetBacklog(SOMAXCONN);
    return bound;
}

bool Server::Serve() {
    {
        std::lock_guard lock(stateMu_);
        // Close came first and has already returned without stopping the transport, so listening
        // must not begin.
        if (closed_) return true;
        started_ = true;
    }
    bool ended = http_->listen_after_bind();
    // Set also when listening failed at once; otherwise Close could wait for ever for an accept
    // loop that does not run.
    returned_ = true;
    return ended;
}

void Server::Close() {
    {
        std::lock_guard lock(stateMu_);
        closed_ = true;
        // Serve has not passed its check yet and will find closed_ set under the same lock, so
        // there is nothing to stop.
        if (!started_) return;
    }
    // The transport's stop only acts once its accept loop runs: a Close that
    // comes right after Serve began waits for that moment.
    while (!http_->is_running() && !returned_) std::this_thread::yield();
    http_->stop();
}

// ---- Groups ----

void Group::Use(MiddlewareFunc layer) {
    layers_.push_back(std::move(layer));
    Any("", Failing(NotFound));
    Any("/*", Failing(NotFound));
}

// The layers are fixed at registration: a later Use does not reach routes added before it, unlike
// Server::Use, whose layers are applied per request.
void Group::Add(const std::string& method, const std::string& path, HandlerFunc handler) {
    server_->Add(method, prefix_ + path, Chain(std::move(handler), layers_));
}

}  // namespace rowferry::http::server
