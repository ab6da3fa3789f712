#pragma once
// Documents of the document store as JSON values. Object ids become object-id
// binaries (ObjectID), other binaries keep their subtype, 32- and
// 64-bit integers become integers; the kinds JSON has no form for (dates,
// timestamps, decimals, regular expressions ...) are kept in their canonical
// extended JSON form ({"$date": {"$numberLong": "..."}}), which the store's
// extended JSON reader takes back unchanged. Members come out sorted by key.

#include <bson/bson.h>

#include "base/result.h"
#include "records/decode.h"

namespace rowferry::records {

// The document as a JSON object.
Json BsonToJson(const bson_t* doc);

// Decodes one document into a record of the document-store variants.
template <typename T>
Status FromBSON(const bson_t* doc, T& out) {
    return DecodeValue(BsonToJson(doc), out, "");
}

}  // namespace rowferry::records
