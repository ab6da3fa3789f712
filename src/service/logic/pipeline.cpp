/*
 * Runs aggregation pipelines on named collections and gathers the results in memory. The
 * FindByPipeline methods turn documents into typed records through Decoded; the
 * FindBsonMByPipeline ones go through Generic, which gives Aggregate a reader that converts the
 * documents one at a time. Aggregate sets the deadline and checks that a database exists. The
 * pipeline stays the caller's throughout.
 */
#include "service/logic/pipeline.h"

#include "service/db/mongo/mongo.h"
#include "service/logic/logic.h"
#include "service/restful_api/document_keys.h"

namespace rowferry::service::logic {

Status Aggregate(const char* name, const bson_t& pipeLine,
                 const std::function<Status(Cursor&)>& read) {
    // A point in time, not a length, so the allowance does not start afresh with later steps.
    auto deadline = std::chrono::steady_clock::now() + kPipelineDeadline;
    if (!db::mongo::Database || db::mongo::Database->store == nullptr) {
        return Fail("mongo: no database");
    }
    return db::mongo::Database->store->Aggregate(db::mongo::Database->name, name, pipeLine,
                                                 deadline, read);
}

model::Json GenericDocument(const bson_t& doc) {
    model::Json out = model::BsonToJson(&doc);
    // Changes the keys of out in place, once the BSON has become JSON.
    restful_api::ConvertKeyID(out);
    return out;
}

Result<std::vector<model::Json>> Generic(const char* name, const bson_t& pipeLine) {
    std::vector<model::Json> out;
    // The reader fills out while Aggregate runs, and both lambdas refer to it, so they must not be
    // kept past the call. If the cursor fails halfway, the documents gathered so far are dropped
    // and the error is returned; a pipeline that matches nothing gives an empty list.
    auto err = Aggregate(name, pipeLine, [&out](Cursor& cursor) {
        return ForEach(cursor, [&out](const bson_t* doc) -> Status {
            out.push_back(GenericDocument(*doc));
            return std::nullopt;
        });
    });
    if (err) return *err;
    return out;
}

Result<std::vector<model::EventMongo>> eventLogic::FindByPipeline(const bson_t& pipeLine) const {
    return Decoded<model::EventMongo>("event", pipeLine);
}

Result<std::vector<model::EventHandlerMongo>> eventHandlerLogic::FindByPipeline(
    const bson_t& pipeLine) const {
    // MongoDB collection names are case-sensitive: this one is all lower case, while
    // systemVariable has a capital.
    return Decoded<model::EventHandlerMongo>("eventhandler", pipeLine);
}

Result<std::vector<model::ModelMongo>> modelLogic::FindByPipeline(const bson_t& pipeLine) const {
    return Decoded<model::ModelMongo>("model", pipeLine);
}

Result<std::vector<model::Json>> modelLogic::FindBsonMByPipeline(const bson_t& pipeLine) const {
    // The JSON form suits pipelines whose stages reshape documents until they no longer match the
    // record.
    return Generic("model", pipeLine);
}

Result<std::vector<model::NodeMongo>> nodeLogic::FindByPipeline(const bson_t& pipeLine) const {
    return Decoded<model::NodeMongo>("node", pipeLine);
}

Result<std::vector<model::Json>> nodeLogic::FindBsonMByPipeline(const bson_t& pipeLine) const {
    return Generic("node", pipeLine);
}

Result<std::vector<model::RoleMongo>> roleLogic::FindByPipeline(const bson_t& pipeLine) const {
    return Decoded<model::RoleMongo>("role", pipeLine);
}

Result<std::vector<model::Json>> roleLogic::FindBsonMByPipeline(const bson_t& pipeLine) const {
    return Generic("role", pipeLine);
}

Result<std::vector<model::SettingMongo>> settingLogic::FindByPipeline(
    const bson_t& pipeLine) const {
    return Decoded<model::SettingMongo>("setting", pipeLine);
}

Result<std::vector<model::Json>> settingLogic::FindBsonMByPipeline(const bson_t& pipeLine) const {
    return Generic("setting", pipeLine);
}

Result<std::vector<model::SystemVariableMongo>> systemVariableLogic::FindByPipeline(
    const bson_t& pipeLine) const {
    return Decoded<model::SystemVariableMongo>("systemVariable", pipeLine);
}

Result<std::vector<model::Json>> systemVariableLogic::FindBsonMByPipeline(
    const bson_t& pipeLine) const {
    return Generic("systemVariable", pipeLine);
}

Result<std::vector<model::UserMongo>> userLogic::FindByPipeline(const bson_t& pipeLine) const {
    return Decoded<model::UserMongo>("user", pipeLine);
}

Result<std::vector<model::Json>> userLogic::FindBsonMByPipeline(const bson_t& pipeLine) const {
    return Generic("user", pipeLine);
}

}  // namespace rowferry::service::logic
