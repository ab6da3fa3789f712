// The operations of Client: each builds a URL and calls exactly one verb.

#include "platform/client.h"

namespace rowferry::platform {
namespace {

// Compact JSON text; a text that is not valid UTF-8 is an encoding error.
Result<std::string> Compact(const Json& value) {
    // dump() throws on bytes that are not UTF-8. Catching that here turns it into an error result,
    // so QueryParams and FromJSONValue need no handler of their own.
    try {
        return value.dump();
    } catch (const Json::exception& e) {
        return Error{e.what()};
    }
}

// The flag is sent in both states: false goes out as archive=false and is not left out.
Values Archive(bool archive) {
    return {{"archive", archive ? "true" : "false"}};
}

}  // namespace

Status FromJSON(const Json& j, AuthToken& out) {
    return records::FieldReader(j, "AuthToken")("expires", out.Expires)("token", out.Token)
        .status();
}

// A JSON string becomes the body as it stands, without quotes or escaping, so "a" gives the single
// byte a. Objects and arrays are serialised: {"a":1} gives those seven bytes.
Result<std::string> Body::FromJSONValue(const Json& value) {
    if (value.is_string()) return value.get<std::string>();
    if (value.is_object() || value.is_array()) return Compact(value);
    // Strings, objects and arrays have returned by now, so true is named "bool", null "null" and
    // 42 "number" in the error.
    return Refuse(value.is_boolean() ? "bool" : value.is_null() ? "null" : "number");
}

Result<std::string> Body::Refuse(const char* kind) {
    return Error{std::string("unsupported request body of kind ") + kind};
}

// Takes params by value and returns them with the compact JSON text added under "query", replacing
// an entry of that name. With archive=true in params and {"level":1} as the query, the result
// holds both archive and query.
Result<Values> QueryParams(const Json& query, Values params) {
    auto text = Compact(query);
    if (!text.ok()) return text.error();
    params["query"] = std::move(*text);
    return params;
}

Status Client::findQuery(const std::string& collection, const Json& query, Values params,
                         Target result) {
    // The query is serialised before any address is built, so one that cannot be written as JSON
    // returns its error and no request is made.
    auto all = QueryParams(query, std::move(params));
    if (!all.ok()) return all.error();
    return Get(Address(collection, *all), result);
}

// The separator is added here, so the collection comes without a trailing slash: "warning/warning"
// and id "42" give "warning/warning/42".
Status Client::findById(const std::string& collection, const std::string& id, const Values& params,
                        Target result) {
    return Get(Address(collection + "/" + id, params), result);
}

Status Client::save(const std::string& collection, const Body& data, const Values& params,
                    Target result) {
    return Post(Address(collection, params), data, result);
}

Status Client::delById(const std::string& collection, const std::string& id, const Values& params,
                       Target result) {
    return Delete(Address(collection + "/" + id, params), result);
}

// Differs from replaceById only in the verb, Patch here and Put there; address, body and
// parameters are built alike.
Status Client::updateById(const std::string& collection, const std::string& id, const Body& data,
                          const Values& params, Target result) {
    return Patch(Address(collection + "/" + id, params), data, result);
}

Status Client::replaceById(const std::string& collection, const std::string& id, const Body& data,
                           const Values& params, Target result) {
    return Put(Address(collection + "/" + id, params), data, result);
}

// Word is pasted into six method names and path is the collection handed to the helpers above.
// Word = Foo gives FindFooQuery, FindFooById, SaveFoo, DelFooById, UpdateFooById and
// ReplaceFooById, all with empty extra parameters. The lines are spliced into one, so a // comment
// inside would swallow the rest of the macro.
#define ROWFERRY_DEFINE_RESOURCE(Word, path)                                                     \
    Status Client::Find##Word##Query(const Json& query, Target result) {                         \
        return findQuery(path, query, {}, result);                                               \
    }                                                                                            \
    Status Client::Find##Word##ById(const std::string& id, Target result) {                      \
        return findById(path, id, {}, result);                                                   \
    }                                                                                            \
    Status Client::Save##Word(const Body& data, Target result) {                                 \
        return save(path, data, {}, result);                                                     \
    }                                                                                            \
    Status Client::Del##Word##ById(const std::string& id, Target result) {                       \
        return delById(path, id, {}, result);                                                    \
    }                                                                                            \
    Status Client::Update##Word##ById(const std::string& id, const Body& data, Target result) {  \
        return updateById(path, id, data, {}, result);                                           \
    }                                                                                            \
    Status Client::Replace##Word##ById(const std::string& id, const Body& data, Target result) { \
        return replaceById(path, id, data, {}, result);                                          \
    }
// Each (Word, path) entry of the list expands to six definitions, and each of those needs a
// matching declaration in Client.
ROWFERRY_PLATFORM_RESOURCES(ROWFERRY_DEFINE_RESOURCE)
#undef ROWFERRY_DEFINE_RESOURCE

namespace {
// The six operations on this collection are written out by hand because they carry an archive
// flag, for which the macro's methods have no parameter.
const std::string kWarn = "warning/warning";
}  // namespace

// The flag travels beside the query: true with {"level":1} sends the two parameters archive and
// query.
Status Client::FindWarnQuery(bool archive, const Json& query, Target result) {
    return findQuery(kWarn, query, Archive(archive), result);
}

Status Client::FindWarnById(const std::string& id, bool archive, Target result) {
    return findById(kWarn, id, Archive(archive), result);
}

Status Client::SaveWarn(const Body& data, bool archive, Target result) {
    return save(kWarn, data, Archive(archive), result);
}

Status Client::DelWarnById(const std::string& id, bool archive, Target result) {
    return delById(kWarn, id, Archive(archive), result);
}

// The flag comes before the body here and in ReplaceWarnById, but after it in SaveWarn.
Status Client::UpdateWarnById(const std::string& id, bool archive, const Body& data,
                              Target result) {
    return updateById(kWarn, id, data, Archive(archive), result);
}

Status Client::ReplaceWarnById(const std::string& id, bool archive, const Body& data,
                               Target result) {
    return replaceById(kWarn, id, data, Archive(archive), result);
}

Status Client::FindTagsById(const std::string& id, Target result) {
    return Get(Address("core/node/tag/" + id), result);
}

Status Client::FindGatewayByType(const std::string& typeName, Target result) {
    return Get(Address("gateway/gateway/type/" + typeName), result);
}

// Carries the query in the address, whereas PostLatest sends it as the body to the same path.
Result<std::vector<records::RealTimeData>> Client::GetLatest(const Json& query) {
    auto params = QueryParams(query);
    if (!params.ok()) return params.error();
    std::vector<records::RealTimeData> list;
    // A Status tests true when it holds an error, so this branch is the failure path; whatever was
    // already read into list is dropped.
    if (auto err = Get(Address("core/data/latest", *params), list)) return *err;
    return list;
}

// The body is already text, so there is no serialising step that could fail before the request,
// unlike in GetLatest.
Result<std::vector<records::RealTimeData>> Client::PostLatest(const Body& query) {
    std::vector<records::RealTimeData> list;
    if (auto err = Post(Address("core/data/latest"), query, list)) return *err;
    return list;
}

Result<std::optional<records::QueryData>> Client::GetQuery(const Json& query) {
    auto params = QueryParams(query);
    if (!params.ok()) return params.error();
    // Starts with an empty record in place, not nullopt, so an answer that leaves the target
    // untouched yields an empty QueryData.
    std::optional<records::QueryData> data = records::QueryData{};
    if (auto err = Get(Address("core/data/query", *params), data)) return *err;
    return data;
}

Result<std::optional<records::QueryData>> Client::PostQuery(const Body& query) {
    // Starts engaged for the same reason as in GetQuery.
    std::optional<records::QueryData> data = records::QueryData{};
    if (auto err = Post(Address("core/data/query"), query, data)) return *err;
    return data;
}

// The id sits in the middle of the path, so the by-id helpers, which put it last, do not fit: id
// "7" gives driver/driver/7/command.
Status Client::ChangeCommand(const std::string& id, const Body& data, Target result) {
    return Post(Address("driver/driver/" + id + "/command"), data, result);
}

namespace {
// Builds the collection path shared by the Ext methods: "orders" gives core/ext/orders, to which
// the helpers add "/" and an id.
std::string ExtPath(const std::string& tableName) {
    return "core/ext/" + tableName;
}
}  // namespace

Status Client::FindExtQuery(const std::string& tableName, const Json& query, Target result) {
    return findQuery(ExtPath(tableName), query, {}, result);
}

Status Client::SaveExt(const std::string& tableName, const Body& data, Target result) {
    return save(ExtPath(tableName), data, {}, result);
}

// The word "many" takes the place an id has in the by-id addresses; the Post verb sets this call
// apart from those.
Status Client::SaveManyExt(const std::string& tableName, const Body& data, Target result) {
    return save(ExtPath(tableName) + "/many", data, {}, result);
}

Status Client::FindExtById(const std::string& tableName, const std::string& id, Target result) {
    return findById(ExtPath(tableName), id, {}, result);
}

Status Client::DelExtById(const std::string& tableName, const std::string& id, Target result) {
    return delById(ExtPath(tableName), id, {}, result);
}

// Aims Delete at the table's own address, with no id or query to narrow it. delById cannot serve
// here, as it appends an id each time.
Status Client::DelExtAll(const std::string& tableName, Target result) {
    return Delete(Address(ExtPath(tableName)), result);
}

Status Client::UpdateExtById(const std::string& tableName, const std::string& id, const Body& data,
                             Target result) {
    return updateById(ExtPath(tableName), id, data, {}, result);
}

Status Client::ReplaceExtById(const std::string& tableName, const std::string& id, const Body& data,
                              Target result) {
    return replaceById(ExtPath(tableName), id, data, {}, result);
}

}  // namespace rowferry::platform
