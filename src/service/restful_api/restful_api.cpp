/*
 * Turns failures into JSON answers and renames object ids in documents from "_id" to "id". The
 * conversion starts at ConvertKeyID for the top level and goes down through two helpers that call
 * each other for nested documents and arrays, building new values and replacing the caller's
 * document at the end.
 */
#include "service/restful_api/restful_api.h"

namespace rowferry::service::restful_api {

using nlohmann::json;

std::shared_ptr<HTTPError> NewHTTPError(int code, std::string key, std::string msg) {
    return std::make_shared<HTTPError>(code, std::move(key), std::move(msg));
}

void HTTPErrorHandler(const web::Err& err, web::Context& c) {
    int code = 400;
    std::string key = "_other";
    std::string message = "Bad Request";
    if (auto he = dynamic_cast<const HTTPError*>(err.get())) {
        code = he->Code;
        if (!he->Key.empty()) key = he->Key;
        message = he->Message;
    } else if (auto se = dynamic_cast<const web::StatusError*>(err.get())) {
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

Status ConvertKeyID(json& data) {
    if (!data.is_object()) return std::nullopt;
    json out = json::object();
    json lifted = json::object();
    for (auto& [name, value] : data.items()) {
        if (name == "_id" && value.is_object()) {
            // Held back until the loop ends; its members are taken as they are, without
            // conversion.
            lifted = value;
        } else if (name == "_id" && ObjectID::IsObjectID(value)) {
            out["id"] = value;
        } else if (value.is_object()) {
            // The result is dereferenced without a test because both helpers return a value on
            // each path.
            out[name] = *ConvertPrimitiveMapToID(data, name, value);
        } else if (value.is_array()) {
            out[name] = *ConvertPrimitiveAToID(data, name, value);
        } else {
            out[name] = value;
        }
    }
    // Written last, so lifted members win over top-level ones of the same name: {"_id": {"a": 1},
    // "a": 2} becomes {"a": 1}.
    for (auto& [name, value] : lifted.items()) out[name] = value;
    data = std::move(out);
    return std::nullopt;
}

Result<json> ConvertPrimitiveMapToID(json& data, const std::string& key, const json& value) {
    json out = json::object();
    // Here an "_id" that is itself a document is converted in place and keeps its key; lifting
    // happens at the top level alone.
    for (auto& [name, member] : value.items()) {
        if (member.is_object()) {
            out[name] = *ConvertPrimitiveMapToID(data, key, member);
        } else if (member.is_array()) {
            out[name] = *ConvertPrimitiveAToID(data, key, member);
        } else if (name == "_id" && ObjectID::IsObjectID(member)) {
            out["id"] = member;
        } else {
            out[name] = member;
        }
    }
    return out;
}

Result<json> ConvertPrimitiveAToID(json& data, const std::string& key, const json& val) {
    json out = json::array();
    for (const auto& element : val) {
        if (element.is_object()) {
            out.push_back(*ConvertPrimitiveMapToID(data, key, element));
        } else if (element.is_array()) {
            out.push_back(*ConvertPrimitiveAToID(data, key, element));
        } else {
            out.push_back(element);
        }
    }
    return out;
}

}  // namespace rowferry::service::restful_api
