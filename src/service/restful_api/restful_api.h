#pragma once
// The error record of handlers and layers, the server's error handler that
// answers with the one-member error envelope, and the key conversion applied
// to documents read from the document store.

#include <nlohmann/json.hpp>

#include <memory>
#include <string>

#include "service/restful_api/object_id.h"
#include "service/result.h"
#include "service/web/web.h"

namespace rowferry::service::restful_api {

// Status, envelope key ("" means "_other") and message of an HTTP failure.
class HTTPError final : public web::Failure {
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
void HTTPErrorHandler(const web::Err& err, web::Context& c);

// Moves document identifiers to "id": the members of an "_id" document go to
// the top level, an "_id" object id becomes "id"; nested documents and arrays
// are converted by the two helpers below. Never fails.
Status ConvertKeyID(nlohmann::json& data);
// A nested document converted; `data` and `key` are only passed along.
Result<nlohmann::json> ConvertPrimitiveMapToID(nlohmann::json& data, const std::string& key,
                                               const nlohmann::json& value);
// An array with its documents and arrays converted; other elements unchanged.
Result<nlohmann::json> ConvertPrimitiveAToID(nlohmann::json& data, const std::string& key,
                                             const nlohmann::json& val);

}  // namespace rowferry::service::restful_api
