#pragma once
// One HTTP exchange on a fresh connection (cpp-httplib): nothing (connection,
// cookie) is carried from one request to the next. Redirects are followed, at
// most kMaxRedirects of them, and the final answer counts; the time-out covers
// the whole exchange, redirects included. https verifies the server against the
// system's certificate authorities, and a redirect from https to plain http is
// refused. An answer is bounded while it is read: one whose body would pass
// `maxAnswerBytes` fails as soon as that is known (from its Content-Length, or
// as it streams in), without keeping more than that.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json/parse_json.h"
#include "base/result.h"

namespace rowferry::platform {

inline constexpr int kMaxRedirects = 10;

struct HTTPRequest {
    std::string method;  // "GET", "POST", "PUT", "PATCH", "DELETE"
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> body;
    // 0: no deadline; each connect, read and write then waits at most as long
    // as cpp-httplib's defaults allow (300 s, 5 s, 5 s).
    std::chrono::milliseconds timeout{60000};
    // User name and password for basic authentication, sent to the first host only.
    std::optional<std::pair<std::string, std::string>> basicAuth;
    // The longest answer body taken.
    size_t maxAnswerBytes = base::json::kMaxJsonBytes;
};

struct HTTPResponse {
    long status = 0;
    std::string contentType;
    std::string body;
};

// The error of a failed exchange reads `Get "<shownURL>": <reason>`; the caller
// chooses the URL text so that nothing secret is quoted.
Result<HTTPResponse> Send(const HTTPRequest& request, const std::string& shownURL);

// An absolute http or https URL in parts.
struct Endpoint {
    std::string scheme;  // "http" or "https"
    std::string host;    // without brackets
    int port = 0;
    std::string pathAndQuery;  // "/" at least, without the fragment
};

// Parses an absolute URL; the error says what is wrong with it.
Result<Endpoint> ParseEndpoint(const std::string& url);

}  // namespace rowferry::platform
