/*
 * Creates HTTP failures and turns an error left by the handler chain into the final answer,
 * choosing status, key and message by the error's dynamic type.
 */
#include "http/errors/errors.h"

namespace rowferry::http::errors {

using nlohmann::json;

std::shared_ptr<HTTPError> NewHTTPError(int code, std::string key, std::string msg) {
    return std::make_shared<HTTPError>(code, std::move(key), std::move(msg));
}

void HTTPErrorHandler(const http::server::Err& err, http::server::Context& c) {
    // These defaults stand for an error of neither type tested below; its own text is not sent.
    int code = 400;
    std::string key = "_other";
    std::string message = "Bad Request";
    if (auto he = dynamic_cast<const HTTPError*>(err.get())) {
        code = he->Code;
        if (!he->Key.empty()) key = he->Key;
        message = he->Message;
    } else if (auto se = dynamic_cast<const http::server::StatusError*>(err.get())) {
        code = se->Code;
        message = se->Message;
    }
    if (c.Committed()) return;
    if (c.Method() == "HEAD") {
        c.NoContent(code);
        return;
    }
    c.JSON(code, json{{key, message}});
}

}  // namespace rowferry::http::errors
