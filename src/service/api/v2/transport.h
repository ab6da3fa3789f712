#pragma once
// One HTTP exchange on a fresh libcurl easy handle: nothing (connection, cookie)
// is carried from one request to the next. Redirects are followed and the final
// answer counts; the time-out covers the whole exchange.

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "service/result.h"

namespace rowferry::service::api::v2 {

struct HTTPRequest {
    std::string method;  // "GET", "POST", "PUT", "PATCH", "DELETE"
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> body;
    std::chrono::milliseconds timeout{60000};
};

struct HTTPResponse {
    long status = 0;
    std::string contentType;
    std::string body;
};

// The error of a failed exchange reads `Get "<shownURL>": <reason>`; the caller
// chooses the URL text so that nothing secret is quoted.
Result<HTTPResponse> Send(const HTTPRequest& request, const std::string& shownURL);

}  // namespace rowferry::service::api::v2
