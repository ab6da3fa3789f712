#include "service/logic/pipeline.h"

#include "service/db/mongo/mongo.h"
#include "service/logic/logic.h"
#include "service/restful_api/restful_api.h"

namespace rowferry::service::logic {
namespace {

Error DeadlineError() {
    return Error{"context deadline exceeded"};
}

}  // namespace

Cursor::Cursor(mongoc_collection_t* collection, const bson_t& pipeLine,
               std::chrono::steady_clock::time_point deadline)
    : deadline_(deadline) {
    using std::chrono::duration_cast;
    using std::chrono::milliseconds;
    auto left = duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
        err_ = DeadlineError();
        return;
    }
    // The server ends the query when its time is up; Next checks the deadline
    // between documents, so that time spent on the way counts too.
    bson_t opts = BSON_INITIALIZER;
    BSON_APPEND_BOOL(&opts, "allowDiskUse", true);
    BSON_APPEND_INT64(&opts, "maxTimeMS", left.count());
    cursor_ = mongoc_collection_aggregate(collection, MONGOC_QUERY_NONE, &pipeLine, &opts, nullptr);
    bson_destroy(&opts);
}

Cursor::~Cursor() {
    if (cursor_) mongoc_cursor_destroy(cursor_);
}

const bson_t* Cursor::Next() {
    if (err_ || !cursor_) return nullptr;
    const bson_t* doc = nullptr;
    if (mongoc_cursor_next(cursor_, &doc)) {
        if (std::chrono::steady_clock::now() < deadline_) return doc;
        err_ = DeadlineError();
        return nullptr;
    }
    bson_error_t error;
    if (mongoc_cursor_error(cursor_, &error)) err_ = Error{error.message};
    return nullptr;
}

Status Aggregate(const char* name, const bson_t& pipeLine,
                 const std::function<Status(Cursor&)>& read) {
    auto deadline = std::chrono::steady_clock::now() + kPipelineDeadline;
    if (!db::mongo::Database || db::mongo::Database->pool == nullptr) {
        return Fail("mongo: no database");
    }
    auto lease = db::mongo::Database->pool->Pop();
    mongoc_collection_t* collection =
        mongoc_client_get_collection(lease.get(), db::mongo::Database->name.c_str(), name);
    Status status;
    {
        Cursor cursor(collection, pipeLine, deadline);
        status = read(cursor);
    }
    mongoc_collection_destroy(collection);
    return status;
}

model::Json GenericDocument(const bson_t& doc) {
    model::Json out = model::BsonToJson(&doc);
    restful_api::ConvertKeyID(out);
    return out;
}

Result<std::vector<model::Json>> Generic(const char* name, const bson_t& pipeLine) {
    std::vector<model::Json> out;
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
    return Decoded<model::EventHandlerMongo>("eventhandler", pipeLine);
}

Result<std::vector<model::ModelMongo>> modelLogic::FindByPipeline(const bson_t& pipeLine) const {
    return Decoded<model::ModelMongo>("model", pipeLine);
}

Result<std::vector<model::Json>> modelLogic::FindBsonMByPipeline(const bson_t& pipeLine) const {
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
