#pragma once
// The error record of handlers and layers, and the server's error handler that
// answers with the one-member error envelope. The key conversion of documents
// is in document_keys.h, below the HTTP stack.

#include <memory>
#include <string>

#include "http/server/server.h"

namespace rowferry::http::errors {

// Status, envelope key ("" means "_other") and message of an HTTP failure.
class HTTPError final : public http::server::Failure {
  public:
    HTTPError(int code, std::string key, std::string message)
        : Code(code), Key(std::move(key)), Message(std::move(message)) {}
    // Key, ": " and Message.
    std::string Error() const override { return Key + ": " + Message; }

    int Code;
    std::string Key;
    std::string Message;
};

std::shared_ptr<HTTPError> NewHTTPError(int code, std::string key, std::string msg);

// Answers an error of the chain: HTTPError with its status, key and message;
// the server's own errors (not found, method not allowed) with their status
// under "_other"; anything else 400 "_other": "Bad Request". Nothing is sent
// when an answer was already written; HEAD gets the status only.
void HTTPErrorHandler(const http::server::Err& err, http::server::Context& c);

}  // namespace rowferry::http::errors
