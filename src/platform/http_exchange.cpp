/*
 * Sends one HTTP or HTTPS request and follows its redirects, all within one deadline. Send parses
 * the address, then loops: Once carries out a single exchange on a new client, and a redirect's
 * Location is resolved against the address just asked to give the next target. Method, headers,
 * body and credentials travel in an Exchange, which redirects may strip down but never refill.
 * Within Once, BoundedBody caps the answer's size while it streams in, and a Watchdog thread stops
 * the client at the deadline.
 */
#include "platform/http_exchange.h"

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <stop_token>
#include <thread>

#include "base/clock/clock.h"
#include "base/metrics/report.h"
#include "base/text.h"

namespace rowferry::platform {
namespace {

using Clock = std::chrono::steady_clock;

// "GET" -> "Get", as the operation word of a failed exchange.
std::string OperationWord(const std::string& method) {
    std::string word = method;
    // The cast to unsigned char is needed because tolower is undefined for negative char values.
    for (size_t i = 1; i < word.size(); ++i) {
        word[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(word[i])));
    }
    return word;
}

// A colon counts only inside brackets, as in [::1]; elsewhere it starts the port. '@' is not
// accepted, so an address with user information is refused.
bool HostCharacter(unsigned char c, bool bracketed) {
    return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '%' ||
           (bracketed && c == ':');
}

// The target of a redirect's Location, absolute or relative to `base`.
Result<Endpoint> Resolve(const Endpoint& base, const std::string& location) {
    const auto scheme = location.find("://");
    if (scheme != std::string::npos && scheme < location.find_first_of("/?#")) {
        return ParseEndpoint(location);
    }
    if (location.rfind("//", 0) == 0) return ParseEndpoint(base.scheme + ":" + location);
    Endpoint next = base;
    const std::string reference = location.substr(0, location.find('#'));
    const std::string path = base.pathAndQuery.substr(0, base.pathAndQuery.find('?'));
    if (reference.rfind('/', 0) == 0) {
        next.pathAndQuery = reference;
    } else if (reference.empty() || reference[0] == '?') {
        // From /a/b?x=1, the reference ?y=2 gives /a/b?y=2 and an empty one gives /a/b.
        next.pathAndQuery = path + reference;
    } else {
        // Replaces the last path segment: from /a/b?x=1, the reference c gives /a/c. The path
        // starts with '/' in every Endpoint made here, so rfind finds one.
        next.pathAndQuery = path.substr(0, path.rfind('/') + 1) + reference;
    }
    return next;
}

// Other 3xx codes, such as 304, are handed to the caller as ordinary answers.
bool IsRedirect(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Once asks for this text only after ruling out the size limit and the deadline, which also show
// up as a failed send.
std::string Reason(httplib::Error error) {
    switch (error) {
        case httplib::Error::Connection:
            return "connection failed";
        case httplib::Error::Read:
            return "reading the answer failed";
        case httplib::Error::Write:
            return "sending the request failed";
        case httplib::Error::SSLConnection:
            return "TLS handshake failed";
        case httplib::Error::SSLLoadingCerts:
            return "the certificate authorities cannot be loaded";
        case httplib::Error::SSLServerVerification:
            return "the server's certificate is not trusted";
        default:
            return httplib::to_string(error);
    }
}

// Stops the client's exchange when the deadline passes before the watchdog ends.
class Watchdog {
  public:
    // The library's timeouts bound single waits on the socket, so a server that keeps sending a
    // little at a time could outlast them; this thread bounds the whole exchange. The client must
    // outlive the watchdog, whose jthread requests a stop and joins when destroyed.
    Watchdog(httplib::ClientImpl& client, Clock::time_point deadline)
        : thread_([this, &client, deadline](std::stop_token stop) {
              base::metrics::Guarded("http client watchdog", [&] {
                  if (!base::clock::System()->SleepUntil(stop, deadline)) return;
                  // Set before stop(), so that the thread whose send fails because of it already
                  // reads true.
                  fired_ = true;
                  client.stop();
              });
          }) {}
    bool fired() const { return fired_; }

  private:
    std::atomic<bool> fired_ = false;
    std::jthread thread_;  // last: ends before the flag
};

// The part of a request that is carried from hop to hop. It is a copy, so redirects can change it
// without touching the caller's request.
struct Exchange {
    std::string method;
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> body;
    std::optional<std::pair<std::string, std::string>> basicAuth;
    size_t maxAnswerBytes = 0;
};

// An answer's body as it streams in, in pieces, so that growing it never
// copies what was read; past `limit` bytes it takes nothing more.
class BoundedBody {
  public:
    explicit BoundedBody(size_t limit) : limit_(limit) {}

    // False, and the body is dropped, when `n` more bytes would pass the limit.
    bool Append(const char* data, size_t n) {
        // Subtracting avoids the overflow that size_ + n could have, and it cannot wrap because
        // size_ never passes limit_. With a limit of 10 and 8 bytes held, 2 more fit and 3 end the
        // answer.
        if (n > limit_ - size_) {
            over_ = true;
            pieces_.clear();
            return false;
        }
        size_ += n;
        if (pieces_.empty() || pieces_.back().size() + n > kPiece) {
            pieces_.emplace_back();
            // Reserving the whole piece up front means that later appends to it never reallocate.
            // With chunks of 400000 bytes, two share a piece; the third would make 1200000, more
            // than kPiece, and starts another.
            pieces_.back().reserve(std::max(kPiece, n));
        }
        pieces_.back().append(data, n);
        return true;
    }
    // A declared length that passes the limit fails the answer before its body.
    bool Declared(const std::string& contentLength) {
        // Without a Content-Length, as in a chunked answer, only Append enforces the limit.
        if (contentLength.empty()) return true;
        // strtoull sets errno on overflow but does not clear it on success, so an old value would
        // be misread.
        errno = 0;
        char* end = nullptr;
        const unsigned long long n = std::strtoull(contentLength.c_str(), &end, 10);
        // A length that does not parse is left to the transport.
        if (errno != 0 || end == contentLength.c_str() || *end != '\0' || n <= limit_) return true;
        over_ = true;
        return false;
    }
    bool Over() const { return over_; }
    std::string Take() {
        // A single piece is moved out without a copy. Several are joined, each freed as soon as it
        // is copied. Either way the pieces are used up, so this is called once.
        if (pieces_.size() == 1) return std::move(pieces_.front());
        std::string out;
        out.reserve(size_);
        for (auto& piece : pieces_) {
            out += piece;
            piece = std::string();
        }
        return out;
    }
    std::string TooLong() const {
        return "the answer is longer than " + std::to_string(limit_) + " bytes";
    }

  private:
    static constexpr size_t kPiece = 1u << 20;
    const size_t limit_;
    size_t size_ = 0;
    bool over_ = false;
    std::vector<std::string> pieces_;
};

// One request and its answer on a fresh connection to `target`.
Result<httplib::Response> Once(const Endpoint& target, const Exchange& exchange,
                               std::optional<Clock::time_point> deadline,
                               std::chrono::milliseconds timeout) {
    // Quotes the caller's whole timeout, even when earlier hops used part of it. It is returned
    // only where a deadline exists.
    const Error timedOut{"timed out after " + std::to_string(timeout.count()) + " ms"};
    std::unique_ptr<httplib::ClientImpl> client;
    if (target.scheme == "https") {
        client = std::make_unique<httplib::SSLClient>(target.host, target.port);
    } else {
        client = std::make_unique<httplib::ClientImpl>(target.host, target.port);
    }
    client->set_keep_alive(false);
    // Send follows redirects itself, because it has to drop credentials and refuse a step down
    // from https on the way.
    client->set_follow_location(false);
    // The path goes as given: the caller has escaped it.
    client->set_url_encode(false);
    // The answer comes as the server sends it: no Accept-Encoding is offered.
    client->set_decompress(false);
    if (exchange.basicAuth) {
        client->set_basic_auth(exchange.basicAuth->first, exchange.basicAuth->second);
    }
    if (deadline) {
        // Each hop gets what the earlier ones left: of 60 s with 45 s used, 15 s remain. With
        // nothing left, no connection is opened.
        auto left = std::chrono::duration_cast<std::chrono::microseconds>(*deadline - Clock::now());
        if (left.count() <= 0) return timedOut;
        client->set_connection_timeout(left);
        client->set_read_timeout(left);
        client->set_write_timeout(left);
    }
    httplib::Request request;
    request.method = exchange.method;
    request.path = target.pathAndQuery;
    for (const auto& [name, value] : exchange.headers) request.headers.emplace(name, value);
    if (exchange.body) request.body = *exchange.body;
    BoundedBody body(exchange.maxAnswerBytes);
    // Returning false here ends the exchange before the body is read.
    request.response_handler = [&body](const httplib::Response& head) {
        return body.Declared(head.get_header_value("Content-Length"));
    };
    request.content_receiver = [&body](const char* data, size_t n, uint64_t, uint64_t) {
        return body.Append(data, n);
    };
    httplib::Response response;
    httplib::Error error = httplib::Error::Success;
    bool ok = false;
    if (deadline) {
        // Lives only in this block, so its thread has ended before the client it refers to is
        // destroyed.
        Watchdog watchdog(*client, *deadline);
        ok = client->send(request, response, error);
        // Checked before the deadline, so an answer refused for its size is reported as such even
        // if time has run out meanwhile.
        if (!ok && body.Over()) return Error{body.TooLong()};
        // The clock is checked as well because the library's own timeouts, set to the same
        // remaining time, may fail the send just before the watchdog fires. A send that succeeded
        // is kept even if the deadline has passed since.
        if (!ok && (watchdog.fired() || Clock::now() >= *deadline)) return timedOut;
    } else {
        ok = client->send(request, response, error);
    }
    if (!ok && body.Over()) return Error{body.TooLong()};
    if (!ok) return Error{Reason(error)};
    response.body = body.Take();
    return response;
}

}  // namespace

Result<Endpoint> ParseEndpoint(const std::string& url) {
    const auto schemeEnd = url.find("://");
    if (schemeEnd == std::string::npos || schemeEnd == 0) return Error{"missing protocol scheme"};
    Endpoint target;
    target.scheme = base::text::ToLower(url.substr(0, schemeEnd));
    if (target.scheme != "http" && target.scheme != "https") {
        return Error{"unsupported protocol scheme \"" + target.scheme + "\""};
    }
    const std::string rest = url.substr(schemeEnd + 3);
    // find_first_of gives npos when nothing follows the authority; min turns that into the end of
    // the text.
    const auto authorityEnd = std::min(rest.find_first_of("/?#"), rest.size());
    const std::string authority = rest.substr(0, authorityEnd);
    std::string port;
    bool bracketed = false;
    if (authority.rfind('[', 0) == 0) {
        const auto close = authority.find(']');
        if (close == std::string::npos) return Error{"missing ']' in host"};
        bracketed = true;
        target.host = authority.substr(1, close - 1);
        const std::string after = authority.substr(close + 1);
        if (!after.empty() && after[0] != ':') return Error{"invalid port \"" + after + "\""};
        if (!after.empty()) port = after.substr(1);
    } else {
        const auto colon = authority.find(':');
        target.host = authority.substr(0, colon);
        if (colon != std::string::npos) port = authority.substr(colon + 1);
    }
    if (target.host.empty()) return Error{"no host in URL"};
    for (unsigned char c : target.host) {
        if (!HostCharacter(c, bracketed)) return Error{"invalid character in host name"};
    }
    target.port = target.scheme == "https" ? 443 : 80;
    if (!port.empty()) {
        if (port.size() > 5 || !std::all_of(port.begin(), port.end(), ::isdigit) ||
            std::stoi(port) < 1 || std::stoi(port) > 65535) {
            return Error{"invalid port \"" + port + "\""};
        }
        target.port = std::stoi(port);
    }
    target.pathAndQuery = rest.substr(authorityEnd);
    target.pathAndQuery = target.pathAndQuery.substr(0, target.pathAndQuery.find('#'));
    // Once sends this text unescaped, so a space or a control character would break up the request
    // line.
    for (unsigned char c : target.pathAndQuery) {
        if (c <= ' ' || c == 0x7f) return Error{"invalid character in URL"};
    }
    if (target.pathAndQuery.empty() || target.pathAndQuery[0] == '?') {
        target.pathAndQuery.insert(0, "/");
    }
    return target;
}

// Errors quote shownURL instead of request.url, so a caller can keep a query out of them.
Result<HTTPResponse> Send(const HTTPRequest& request, const std::string& shownURL) {
    auto failed = [&](const std::string& reason) {
        return Error{OperationWord(request.method) + " \"" + shownURL + "\": " + reason};
    };
    auto target = ParseEndpoint(request.url);
    if (!target) return failed(target.error().message);
    std::optional<Clock::time_point> deadline;
    // Fixed once, before the loop, so all redirects share it. A timeout of zero or less means no
    // deadline and no watchdog.
    if (request.timeout.count() > 0) deadline = Clock::now() + request.timeout;
    Exchange exchange{request.method, request.headers, request.body, request.basicAuth,
                      request.maxAnswerBytes};
    for (int redirects = 0;; ++redirects) {
        auto answer = Once(*target, exchange, deadline, request.timeout);
        if (!answer) return failed(answer.error().message);
        // A redirect status without a Location leads nowhere, so it is returned as the final
        // answer.
        if (!IsRedirect(answer->status) || !answer->has_header("Location")) {
            return HTTPResponse{answer->status, answer->get_header_value("Content-Type"),
                                std::move(answer->body)};
        }
        // The first request is not counted: up to kMaxRedirects redirects are followed, and only
        // one more is an error.
        if (redirects == kMaxRedirects) {
            return failed("stopped after " + std::to_string(kMaxRedirects) + " redirects");
        }
        auto next = Resolve(*target, answer->get_header_value("Location"));
        if (!next) return failed("redirect: " + next.error().message);
        // What was asked over TLS is never answered in plain text.
        if (target->scheme == "https" && next->scheme != "https") {
            return failed("redirect from https to " + next->scheme + " refused");
        }
        // Credentials go to the first server only.
        if (next->scheme != target->scheme || next->host != target->host ||
            next->port != target->port) {
            // A different port on the same host counts as another server too. What is erased stays
            // erased, even if a later redirect leads back to the first server.
            std::erase_if(exchange.headers, [](const auto& header) {
                const std::string name = base::text::ToLower(header.first);
                return name == "authorization" || name == "cookie";
            });
            exchange.basicAuth.reset();
        }
        // See Other, and a POST moved, continue as a GET without the body.
        if ((answer->status == 303 && exchange.method != "HEAD") ||
            ((answer->status == 301 || answer->status == 302) && exchange.method == "POST")) {
            // 307 and 308 keep the method and body, as do 301 and 302 for methods other than POST.
            // Once turned into a GET, the request stays one for the remaining hops.
            exchange.method = "GET";
            exchange.body.reset();
        }
        target = std::move(next);
    }
}

}  // namespace rowferry::platform
