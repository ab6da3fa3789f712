/*
 * Runs aggregation pipelines against named collections of the document database and returns the
 * results as typed records or generic JSON. The FindByPipeline methods go through the Decoded
 * template and the FindBsonMByPipeline methods through Generic; both reach the store by way of
 * Aggregate, which sets the deadline and checks that a database exists. The query objects' cached
 * stores play no part here, so these calls work whether or not the caches were loaded.
 */
#include "kit/record_cache/pipeline.h"

#include "kit/mongo/mongo.h"
#include "kit/record_cache/record_cache.h"
#include "records/document_keys.h"

namespace rowferry::kit::record_cache {

Status Aggregate(const char* name, const bson_t& pipeLine,
                 const std::function<Status(Cursor&)>& read) {
    // A fixed point in time taken before the cursor is opened, so opening and reading draw on the
    // same ten seconds instead of restarting the limit per document.
    auto deadline = std::chrono::steady_clock::now() + kPipelineDeadline;
    if (!kit::mongo::Database || kit::mongo::Database->store == nullptr) {
        return Fail("mongo: no database");
    }
    // The database's name comes first, then the collection's.
    return kit::mongo::Database->store->Aggregate(kit::mongo::Database->name, name, pipeLine,
                                                  deadline, read);
}

records::Json GenericDocument(const bson_t& doc) {
    records::Json out = records::BsonToJson(&doc);
    records::ConvertKeyID(out);
    return out;
}

Result<std::vector<records::Json>> Generic(const char* name, const bson_t& pipeLine) {
    std::vector<records::Json> out;
    auto err = Aggregate(name, pipeLine, [&out](Cursor& cursor) {
        return ForEach(cursor, [&out](const bson_t* doc) -> Status {
            out.push_back(GenericDocument(*doc));
            return std::nullopt;
        });
    });
    // An error drops the documents already collected in `out`; callers get a full result or none.
    if (err) return *err;
    return out;
}

Result<std::vector<records::EventMongo>> EventRecords::FindByPipeline(
    const bson_t& pipeLine) const {
    return Decoded<records::EventMongo>("event", pipeLine);
}

// MongoDB collection names are case-sensitive: this one is all lower case, while "systemVariable"
// below is not.
Result<std::vector<records::EventHandlerMongo>> EventHandlerRecords::FindByPipeline(
    const bson_t& pipeLine) const {
    return Decoded<records::EventHandlerMongo>("eventhandler", pipeLine);
}

Result<std::vector<records::ModelMongo>> ModelRecords::FindByPipeline(
    const bson_t& pipeLine) const {
    return Decoded<records::ModelMongo>("model", pipeLine);
}

// Skips the decoding into a record type, so a document that FromBSON would reject, failing the
// whole typed query, can still be returned here.
Result<std::vector<records::Json>> ModelRecords::FindBsonMByPipeline(const bson_t& pipeLine) const {
    return Generic("model", pipeLine);
}

Result<std::vector<records::NodeMongo>> NodeRecords::FindByPipeline(const bson_t& pipeLine) const {
    return Decoded<records::NodeMongo>("node", pipeLine);
}

Result<std::vector<records::Json>> NodeRecords::FindBsonMByPipeline(const bson_t& pipeLine) const {
    return Generic("node", pipeLine);
}

Result<std::vector<records::RoleMongo>> RoleRecords::FindByPipeline(const bson_t& pipeLine) const {
    return Decoded<records::RoleMongo>("role", pipeLine);
}

Result<std::vector<records::Json>> RoleRecords::FindBsonMByPipeline(const bson_t& pipeLine) const {
    return Generic("role", pipeLine);
}

Result<std::vector<records::SettingMongo>> SettingRecords::FindByPipeline(
    const bson_t& pipeLine) const {
    return Decoded<records::SettingMongo>("setting", pipeLine);
}

Result<std::vector<records::Json>> SettingRecords::FindBsonMByPipeline(
    const bson_t& pipeLine) const {
    return Generic("setting", pipeLine);
}

Result<std::vector<records::SystemVariableMongo>> SystemVariableRecords::FindByPipeline(
    const bson_t& pipeLine) const {
    return Decoded<records::SystemVariableMongo>("systemVariable", pipeLine);
}

// Reads the same collection as the typed query above, so the two names must change together.
Result<std::vector<records::Json>> SystemVariableRecords::FindBsonMByPipeline(
    const bson_t& pipeLine) const {
    return Generic("systemVariable", pipeLine);
}

Result<std::vector<records::UserMongo>> UserRecords::FindByPipeline(const bson_t& pipeLine) const {
    return Decoded<records::UserMongo>("user", pipeLine);
}

Result<std::vector<records::Json>> UserRecords::FindBsonMByPipeline(const bson_t& pipeLine) const {
    return Generic("user", pipeLine);
}

}  // namespace rowferry::kit::record_cache
