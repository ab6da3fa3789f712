#pragma once
// Local caches of platform records and the queries on them.
//
// Another platform service keeps one JSON document per kind of record in the
// key-value store and announces a change by publishing the document's key on
// the MQTT topic "config_cache_channel". Init loads the nine documents into the
// stores of the package-wide query objects below and subscribes to the notices;
// each notice reloads its document on a task of its own. Stores only grow or
// are overwritten entry by entry, apart from the whole-store replacements done
// by some reloads (store.h). Lookups read the stores and never wait for a
// reload; while the caches are disabled they answer "未查询到相关数据".
// Record lookups return copies; generic objects, lists and the data points of
// TagRecords are shared with the stores and are read-only.
//
// FindByPipeline and FindBsonMByPipeline run an aggregation on the kit's
// document database (pipeline.h): `pipeLine` holds the stages as a BSON array
// (keys "0", "1", ...); the documents come back decoded into the
// document-store records, or as generic documents with "_id" moved to "id".

#include <bson/bson.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "kit/record_cache/store.h"
#include "records/platform_records.h"

namespace rowferry::kit::record_cache {

using Json = records::Json;
// A generic object as decoded, shared read-only with the stores.
using ObjectPtr = std::shared_ptr<const records::Object>;
template <typename T>
using ListPtr = std::shared_ptr<const std::vector<T>>;

// Fixed messages of the lookups.
inline constexpr const char* kNotFound = "未查询到相关数据";
inline constexpr const char* kNoTag = "未查询到数据点";

// Where the caches come from: the value of a key-value store key (nullopt
// when the key does not exist), and a subscription of an MQTT topic whose
// handler gets the topic and the payload.
struct Sources {
    std::function<Result<std::optional<std::string>>(const std::string& key)> get;
    std::function<Status(const std::string& topic, int qos,
                         std::function<void(const std::string&, const std::string&)> handler)>
        subscribe;
};

// Loads the caches and subscribes to their notices, when `mqtt.enable`,
// `redis.enable` and `cache.enable` are all true; otherwise does nothing.
void Init();
// Init's work on the given sources, without the check of the keys.
void Start(Sources sources);
// Waits for the reloads that notices started so far.
void Wait();
// Waits for the running reloads; notices that arrive later are ignored.
void Close();

// The cached records of one kind and the lookups on them; the package-wide
// objects below hold them.
class DeptRecords {
  public:
    Result<std::vector<ObjectPtr>> FindLocalCacheList(
        const std::vector<std::string>& deptIDs) const;

    Store<Json, ObjectPtr> deptMapCache;
};

class EventRecords {
  public:
    Result<ListPtr<records::Event>> FindLocalCache(const std::string& modelIDPlusType) const;
    Result<ListPtr<records::Event>> FindLocalCacheByType(const std::string& eventType) const;
    Result<records::Event> FindLocalCacheByEventID(const std::string& eventID) const;
    Result<std::vector<records::EventMongo>> FindByPipeline(const bson_t& pipeLine) const;

    Store<std::string, ListPtr<records::Event>> eventCache;
    Store<std::string, records::Event> eventCacheWithEventID;
};

class EventHandlerRecords {
  public:
    Result<ListPtr<records::EventHandler>> FindLocalCache(const std::string& eventID) const;
    Result<ListPtr<records::EventHandler>> FindLocalCacheByHandlerType(
        const std::string& handlerType) const;
    Result<std::vector<records::EventHandlerMongo>> FindByPipeline(const bson_t& pipeLine) const;

    Store<std::string, ListPtr<records::EventHandler>> eventHandlerCache;
};

class ModelRecords {
  public:
    Result<records::Model> FindLocalCache(const std::string& modelID) const;
    Result<ObjectPtr> FindLocalMapCache(const std::string& modelID) const;
    Result<records::Tag> FindCacheTag(const std::string& modelID, const std::string& tagID) const;
    Result<std::vector<records::ModelMongo>> FindByPipeline(const bson_t& pipeLine) const;
    Result<std::vector<Json>> FindBsonMByPipeline(const bson_t& pipeLine) const;

    Store<Json, ObjectPtr> modelMapCache;
    Store<std::string, records::Model> modelCache;
};

class NodeRecords {
  public:
    Result<records::Node> FindLocalCache(const std::string& nodeID) const;
    Result<records::Node> FindLocalCacheUid(const std::string& uid) const;
    Result<ObjectPtr> FindLocalMapCache(const std::string& nodeID) const;
    Result<ObjectPtr> FindLocalMapCacheByUid(const std::string& uid) const;
    Result<ListPtr<records::Node>> FindLocalCacheByModelID(const std::string& modelID) const;
    Result<std::map<std::string, records::Node>> FindLocalCacheList(
        const std::vector<std::string>& nodeIDs) const;
    Result<records::Tag> FindCacheTag(const std::string& nodeID, const std::string& tagID) const;
    Result<std::vector<records::NodeMongo>> FindByPipeline(const bson_t& pipeLine) const;
    Result<std::vector<Json>> FindBsonMByPipeline(const bson_t& pipeLine) const;

    Store<std::string, records::Node> nodeCache;
    Store<Json, ObjectPtr> nodeMapCache;
    Store<std::string, ListPtr<records::Node>> nodeCacheWithModelID;
    Store<std::string, records::Node> nodeUidMapCache;
    Store<Json, ObjectPtr> nodeMapCacheByUid;
};

class OfflineStatusRecords {
  public:
    Result<Json> FindLocalCache(const std::string& nodeID) const;
    Result<std::map<std::string, Json>> FindLocalCacheList(
        const std::vector<std::string>& nodeIDs) const;

    Store<std::string, Json> offlineStatusCache;
};

class RoleRecords {
  public:
    Result<records::Role> FindLocalCache(const std::string& roleID) const;
    Result<ObjectPtr> FindLocalMapCache(const std::string& roleID) const;
    Result<std::vector<ObjectPtr>> FindLocalMapCacheList(
        const std::vector<std::string>& roleIDs) const;
    Result<std::vector<records::RoleMongo>> FindByPipeline(const bson_t& pipeLine) const;
    Result<std::vector<Json>> FindBsonMByPipeline(const bson_t& pipeLine) const;

    Store<std::string, records::Role> roleCache;
    Store<Json, ObjectPtr> roleMapCache;
};

class SettingRecords {
  public:
    Result<records::Setting> FindLocalCache() const;
    Result<std::string> FindLocalWarnTypeMapCache(const std::string& id) const;
    Result<std::vector<records::SettingMongo>> FindByPipeline(const bson_t& pipeLine) const;
    Result<std::vector<Json>> FindBsonMByPipeline(const bson_t& pipeLine) const;

    Store<std::string, records::Setting> settingCache;
    Store<std::string, std::string> warnTypeMap;
};

class SystemVariableRecords {
  public:
    Result<records::SystemVariable> FindLocalCache(const std::string& systemVariableID) const;
    Result<ObjectPtr> FindLocalMapCache(const std::string& systemVariableID) const;
    Result<std::vector<ObjectPtr>> FindLocalMapCacheList(
        const std::vector<std::string>& systemVariableIDs) const;
    Result<Json> FindLocalNameValueMapCache(const std::string& systemVariableUid) const;
    Result<std::vector<records::SystemVariableMongo>> FindByPipeline(const bson_t& pipeLine) const;
    Result<std::vector<Json>> FindBsonMByPipeline(const bson_t& pipeLine) const;

    Store<std::string, records::SystemVariable> systemVariableCache;
    Store<Json, ObjectPtr> systemVariableMapCache;
    Store<std::string, Json> systemVariableNameValueMapCache;
};

class TagRecords {
  public:
    // The data point `tagID` of the asset `uid`: from tagCache, else from the
    // model, the node, and (when the model computes automatically) the node's
    // child assets and their models; a match is kept in tagCache.
    Result<std::shared_ptr<const records::Tag>> FindLocalCache(const std::string& modelID,
                                                               const std::string& nodeID,
                                                               const std::string& uid,
                                                               const std::string& tagID) const;

    Store<std::string, std::shared_ptr<const records::Tag>> tagCache;
};

class UserRecords {
  public:
    Result<records::User> FindLocalCache(const std::string& userID) const;
    Result<ObjectPtr> FindLocalMapCache(const std::string& userID) const;
    Result<std::map<std::string, ObjectPtr>> FindLocalMapCacheList(
        const std::vector<std::string>& userIDs) const;
    Result<std::vector<records::User>> FindLocalDeptUserCacheList(
        const std::vector<std::string>& ids) const;
    Result<std::vector<records::User>> FindLocalRoleUserCacheList(
        const std::vector<std::string>& ids) const;
    Result<std::vector<records::UserMongo>> FindByPipeline(const bson_t& pipeLine) const;
    Result<std::vector<Json>> FindBsonMByPipeline(const bson_t& pipeLine) const;

    Store<std::string, records::User> userCache;
    Store<Json, ObjectPtr> userMapCache;
    Store<std::string, ListPtr<records::User>> userDeptUserCache;
    Store<std::string, ListPtr<records::User>> userRoleUserCache;
};

inline DeptRecords DeptLogic;
inline EventRecords EventLogic;
inline EventHandlerRecords EventHandlerLogic;
inline ModelRecords ModelLogic;
inline NodeRecords NodeLogic;
inline OfflineStatusRecords OfflineStatusLogic;
inline RoleRecords RoleLogic;
inline SettingRecords SettingLogic;
inline SystemVariableRecords SystemVariableLogic;
inline TagRecords TagLogic;
inline UserRecords UserLogic;

}  // namespace rowferry::kit::record_cache
