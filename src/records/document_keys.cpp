/*
 * Rewrites a store document so that its identifiers stand under "id". ConvertKeyID handles the top
 * level and builds a new object that replaces the input at the end, while the two helpers call
 * each other to walk nested objects and arrays. Both helpers return a value on every path, which
 * is why their results are dereferenced unchecked.
 */
#include "records/document_keys.h"

namespace rowferry::records {

using nlohmann::json;

Status ConvertKeyID(json& data) {
    if (!data.is_object()) return std::nullopt;
    json out = json::object();
    json lifted = json::object();
    for (auto& [name, value] : data.items()) {
        // Set aside as it is: identifiers nested inside this object are not converted.
        if (name == "_id" && value.is_object()) {
            lifted = value;
        } else if (name == "_id" && ObjectID::IsObjectID(value)) {
            out["id"] = value;
        } else if (value.is_object()) {
            out[name] = *ConvertPrimitiveMapToID(data, name, value);
        } else if (value.is_array()) {
            out[name] = *ConvertPrimitiveAToID(data, name, value);
        } else {
            out[name] = value;
        }
    }
    // Runs after the loop so that lifted members win: {"_id": {"name": "a"}, "name": "b"} ends
    // with name "a".
    for (auto& [name, value] : lifted.items()) out[name] = value;
    data = std::move(out);
    return std::nullopt;
}

Result<json> ConvertPrimitiveMapToID(json& data, const std::string& key, const json& value) {
    json out = json::object();
    for (auto& [name, member] : value.items()) {
        if (member.is_object()) {
            out[name] = *ConvertPrimitiveMapToID(data, key, member);
        } else if (member.is_array()) {
            out[name] = *ConvertPrimitiveAToID(data, key, member);
        } else if (name == "_id" && ObjectID::IsObjectID(member)) {
            // An "id" member beside it comes later in key order and replaces this value.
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

}  // namespace rowferry::records
