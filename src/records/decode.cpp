/*
 * Supplies the lookup and the error wording that the decoders in decode.h share: FieldReader finds
 * members through FindKey, and the DecodeValue overloads report a wrong kind through KindError.
 */
#include "records/decode.h"

#include <strings.h>

namespace rowferry::records {

const Json* FindKey(const Json& obj, std::string_view key) {
    if (!obj.is_object()) return nullptr;
    if (auto it = obj.find(key); it != obj.end()) return &*it;
    // Objects iterate in byte order of their keys, so with no exact "id", "ID" is returned before
    // "Id".
    for (auto it = obj.begin(); it != obj.end(); ++it) {
        const std::string& k = it.key();
        if (k.size() == key.size() && strncasecmp(k.data(), key.data(), k.size()) == 0) {
            return &*it;
        }
    }
    return nullptr;
}

std::string KindName(const Json& v) {
    if (v.is_string()) return "string";
    if (v.is_number()) return "number " + v.dump();
    if (v.is_boolean()) return "bool";
    if (v.is_array()) return "array";
    if (v.is_object()) return "object";
    return "null";
}

Status KindError(const std::string& field, const Json& v, const char* want) {
    return Error{"cannot decode " + KindName(v) + " into field " + field + " of type " + want};
}

}  // namespace rowferry::records
