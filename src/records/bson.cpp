/*
 * Turns a BSON document into a JSON value by walking it with libbson iterators. BsonToJson walks
 * the top level and FromIter converts one value by its type. Documents and arrays go through
 * Container, which calls FromIter again for each child, so recursion follows the nesting of the
 * data. Types without a case of their own go through Canonical.
 */
#include "records/bson.h"

#include <memory>

namespace rowferry::records {
namespace {

struct CharFree {
    void operator()(char* c) const { bson_free(c); }
};

Json FromIter(bson_iter_t* it);

Json Container(bson_iter_t* it, bool array) {
    Json out = array ? Json::array() : Json::object();
    bson_iter_t child;
    // A container that cannot be entered comes out as an empty array or object, not as an error.
    if (!bson_iter_recurse(it, &child)) return out;
    while (bson_iter_next(&child)) {
        if (array) {
            out.push_back(FromIter(&child));
        } else {
            // Of a key that is repeated, the last value stays.
            out[bson_iter_key(&child)] = FromIter(&child);
        }
    }
    return out;
}

// A value of a kind JSON has no form for, in canonical extended JSON.
Json Canonical(const bson_iter_t* it) {
    // The extended JSON writer takes whole documents, so the value is wrapped as {"v": value},
    // written, parsed and unwrapped again.
    bson_t wrap = BSON_INITIALIZER;
    bson_append_iter(&wrap, "v", 1, it);
    std::unique_ptr<char, CharFree> text(bson_as_canonical_extended_json(&wrap, nullptr));
    // The text is a separate allocation, so wrap can be destroyed before the checks and no return
    // path leaks it.
    bson_destroy(&wrap);
    if (!text) return nullptr;
    auto parsed = base::json::ParseJson(text.get());
    if (!parsed || !parsed->contains("v")) return nullptr;
    return (*parsed)["v"];
}

Json FromIter(bson_iter_t* it) {
    switch (bson_iter_type(it)) {
        case BSON_TYPE_DOUBLE:
            return bson_iter_double(it);
        case BSON_TYPE_UTF8: {
            uint32_t len = 0;
            const char* s = bson_iter_utf8(it, &len);
            // Built with the stored length, so a string containing NUL bytes is not cut short.
            return std::string(s, len);
        }
        case BSON_TYPE_DOCUMENT:
            return Container(it, false);
        case BSON_TYPE_ARRAY:
            return Container(it, true);
        case BSON_TYPE_BINARY: {
            bson_subtype_t subtype;
            uint32_t len = 0;
            const uint8_t* data = nullptr;
            bson_iter_binary(it, &subtype, &len, &data);
            return Json::binary(std::vector<std::uint8_t>(data, data + len),
                                static_cast<std::uint8_t>(subtype));
        }
        case BSON_TYPE_OID: {
            ObjectID::Bytes bytes{};
            const bson_oid_t* oid = bson_iter_oid(it);
            std::copy(std::begin(oid->bytes), std::end(oid->bytes), bytes.begin());
            return ObjectID(bytes).ToJSON();
        }
        case BSON_TYPE_BOOL:
            return bson_iter_bool(it);
        case BSON_TYPE_NULL:
            return nullptr;
        case BSON_TYPE_INT32:
            return static_cast<int64_t>(bson_iter_int32(it));
        case BSON_TYPE_INT64:
            return bson_iter_int64(it);
        default:
            return Canonical(it);
    }
}

}  // namespace

Json BsonToJson(const bson_t* doc) {
    Json out = Json::object();
    bson_iter_t it;
    // A document that cannot be iterated yields an empty object.
    if (!bson_iter_init(&it, doc)) return out;
    while (bson_iter_next(&it)) out[bson_iter_key(&it)] = FromIter(&it);
    return out;
}

}  // namespace rowferry::records
