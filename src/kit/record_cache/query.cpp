/*
 * Answers lookups from the in-memory stores. Each lookup takes a store's current map once with Get
 * and works on that map to the end, so a store replaced meanwhile does not mix old and new content
 * within one map. A missing map, as before the caches are loaded, is reported like a missing key.
 * The helpers differ in how they treat gaps in a list of ids: FindObjects fails at the first one,
 * JoinUsers skips it. Only the data point lookup of TagRecords writes, keeping its matches in
 * tagCache.
 */
#include <fmt/format.h>

#include "kit/record_cache/record_cache.h"

namespace rowferry::kit::record_cache {
namespace {

Error NotFound() {
    return Error{kNotFound};
}

// The value of `key`; "未查询到相关数据" when it or the store is missing.
template <typename K, typename V>
Result<V> Find(const Store<K, V>& store, const K& key) {
    auto map = store.Get();
    if (!map) return NotFound();
    auto value = map->Load(key);
    if (!value) return NotFound();
    return std::move(*value);
}

// The generic stores are keyed by JSON values, so the string is wrapped as one; it matches ids
// that were decoded as strings.
Result<ObjectPtr> FindObject(const Store<Json, ObjectPtr>& store, const std::string& id) {
    return Find(store, Json(id));
}

// The objects of all `ids` in order; fails at the first one missing.
Result<std::vector<ObjectPtr>> FindObjects(const Store<Json, ObjectPtr>& store,
                                           const std::vector<std::string>& ids) {
    auto map = store.Get();
    if (!map) return NotFound();
    std::vector<ObjectPtr> out;
    out.reserve(ids.size());
    for (const auto& id : ids) {
        auto obj = map->Load(Json(id));
        // One missing id discards the objects gathered so far. An empty `ids` gives an empty list,
        // not an error.
        if (!obj) return NotFound();
        out.push_back(std::move(*obj));
    }
    return out;
}

// The lists of all `ids` that are stored, joined in argument order.
Result<std::vector<records::User>> JoinUsers(
    const Store<std::string, ListPtr<records::User>>& store, const std::vector<std::string>& ids) {
    auto map = store.Get();
    if (!map) return NotFound();
    std::vector<records::User> out;
    for (const auto& id : ids) {
        // Lists are appended without removing duplicates: a user in both d1 and d2 appears twice
        // when both are asked for. If none of the ids is stored, the result is an empty list.
        if (auto list = map->Load(id)) out.insert(out.end(), (*list)->begin(), (*list)->end());
    }
    return out;
}

// The first device data point, then computed data point, named `tagID`.
template <typename R>
const records::Tag* SearchTag(const R& record, const std::string& tagID) {
    // Device points are searched first, so they win over a computed point with the same ID. The
    // pointer leads into `record` and is valid only as long as that record is.
    for (const auto& t : record.Device.Tags) {
        if (t.ID == tagID) return &t;
    }
    for (const auto& t : record.Computed.Tags) {
        if (t.ID == tagID) return &t;
    }
    return nullptr;
}

template <typename R>
Result<records::Tag> FindTag(const Store<std::string, R>& store, const std::string& id,
                             const std::string& tagID) {
    auto map = store.Get();
    if (!map) return NotFound();
    std::optional<records::Tag> tag;
    // Searches the record in place and copies just the matching tag, inside the callback, because
    // the pointer from SearchTag must not outlive the record reference.
    bool found = map->Read(id, [&](const R& record) {
        if (auto t = SearchTag(record, tagID)) tag = *t;
    });
    // Tells an unknown record apart from a known record without the data point, which gives
    // kNoTag.
    if (!found) return NotFound();
    if (!tag) return Error{kNoTag};
    return std::move(*tag);
}

}  // namespace

Result<std::vector<ObjectPtr>> DeptRecords::FindLocalCacheList(
    const std::vector<std::string>& deptIDs) const {
    return FindObjects(deptMapCache, deptIDs);
}

// Expects the model and type joined by "|", such as "m1|alarm", the form in which cacheEvent files
// them.
Result<ListPtr<records::Event>> EventRecords::FindLocalCache(
    const std::string& modelIDPlusType) const {
    return Find(eventCache, modelIDPlusType);
}

// Uses the same store as FindLocalCache, with the bare type as key.
Result<ListPtr<records::Event>> EventRecords::FindLocalCacheByType(
    const std::string& eventType) const {
    return Find(eventCache, eventType);
}

Result<records::Event> EventRecords::FindLocalCacheByEventID(const std::string& eventID) const {
    return Find(eventCacheWithEventID, eventID);
}

Result<ListPtr<records::EventHandler>> EventHandlerRecords::FindLocalCache(
    const std::string& eventID) const {
    return Find(eventHandlerCache, eventID);
}

// Same store and same search as FindLocalCache; handlers are filed there under both their event
// and their type.
Result<ListPtr<records::EventHandler>> EventHandlerRecords::FindLocalCacheByHandlerType(
    const std::string& handlerType) const {
    return Find(eventHandlerCache, handlerType);
}

Result<records::Model> ModelRecords::FindLocalCache(const std::string& modelID) const {
    return Find(modelCache, modelID);
}

Result<ObjectPtr> ModelRecords::FindLocalMapCache(const std::string& modelID) const {
    return FindObject(modelMapCache, modelID);
}

Result<records::Tag> ModelRecords::FindCacheTag(const std::string& modelID,
                                                const std::string& tagID) const {
    return FindTag(modelCache, modelID, tagID);
}

Result<records::Node> NodeRecords::FindLocalCache(const std::string& nodeID) const {
    return Find(nodeCache, nodeID);
}

Result<records::Node> NodeRecords::FindLocalCacheUid(const std::string& uid) const {
    return Find(nodeUidMapCache, uid);
}

Result<ObjectPtr> NodeRecords::FindLocalMapCache(const std::string& nodeID) const {
    return FindObject(nodeMapCache, nodeID);
}

Result<ObjectPtr> NodeRecords::FindLocalMapCacheByUid(const std::string& uid) const {
    return FindObject(nodeMapCacheByUid, uid);
}

Result<ListPtr<records::Node>> NodeRecords::FindLocalCacheByModelID(
    const std::string& modelID) const {
    return Find(nodeCacheWithModelID, modelID);
}

Result<std::map<std::string, records::Node>> NodeRecords::FindLocalCacheList(
    const std::vector<std::string>& nodeIDs) const {
    auto map = nodeCache.Get();
    if (!map) return NotFound();
    std::map<std::string, records::Node> out;
    for (const auto& id : nodeIDs) {
        // Unknown ids are left out, so the result can be smaller than `nodeIDs`; repeated ids
        // collapse into one entry.
        if (auto node = map->Load(id)) out.insert_or_assign(node->ID, std::move(*node));
    }
    return out;
}

Result<records::Tag> NodeRecords::FindCacheTag(const std::string& nodeID,
                                               const std::string& tagID) const {
    return FindTag(nodeCache, nodeID, tagID);
}

Result<Json> OfflineStatusRecords::FindLocalCache(const std::string& nodeID) const {
    return Find(offlineStatusCache, nodeID);
}

Result<std::map<std::string, Json>> OfflineStatusRecords::FindLocalCacheList(
    const std::vector<std::string>& nodeIDs) const {
    auto map = offlineStatusCache.Get();
    if (!map) return NotFound();
    std::map<std::string, Json> out;
    for (const auto& id : nodeIDs) {
        auto status = map->Load(id);
        // Unlike the node list above, a single id without a status fails the whole request.
        if (!status) return NotFound();
        out.insert_or_assign(id, std::move(*status));
    }
    return out;
}

Result<records::Role> RoleRecords::FindLocalCache(const std::string& roleID) const {
    return Find(roleCache, roleID);
}

Result<ObjectPtr> RoleRecords::FindLocalMapCache(const std::string& roleID) const {
    return FindObject(roleMapCache, roleID);
}

Result<std::vector<ObjectPtr>> RoleRecords::FindLocalMapCacheList(
    const std::vector<std::string>& roleIDs) const {
    return FindObjects(roleMapCache, roleIDs);
}

Result<records::Setting> SettingRecords::FindLocalCache() const {
    return Find(settingCache, std::string("setting"));
}

Result<std::string> SettingRecords::FindLocalWarnTypeMapCache(const std::string& id) const {
    return Find(warnTypeMap, id);
}

Result<records::SystemVariable> SystemVariableRecords::FindLocalCache(
    const std::string& systemVariableID) const {
    return Find(systemVariableCache, systemVariableID);
}

Result<ObjectPtr> SystemVariableRecords::FindLocalMapCache(
    const std::string& systemVariableID) const {
    return FindObject(systemVariableMapCache, systemVariableID);
}

Result<std::vector<ObjectPtr>> SystemVariableRecords::FindLocalMapCacheList(
    const std::vector<std::string>& systemVariableIDs) const {
    return FindObjects(systemVariableMapCache, systemVariableIDs);
}

// Takes the variable's Uid, not the ID that the other lookups of this class use.
Result<Json> SystemVariableRecords::FindLocalNameValueMapCache(
    const std::string& systemVariableUid) const {
    return Find(systemVariableNameValueMapCache, systemVariableUid);
}

Result<std::shared_ptr<const records::Tag>> TagRecords::FindLocalCache(
    const std::string& modelID, const std::string& nodeID, const std::string& uid,
    const std::string& tagID) const {
    // A reload of models and nodes replaces tagCache; a match found meanwhile
    // goes into the replaced store and so does not outlive the reload.
    auto tags = tagCache.Get();
    auto models = ModelLogic.modelCache.Get();
    auto nodes = NodeLogic.nodeCache.Get();
    if (!tags || !models || !nodes) return NotFound();
    // For uid "u1" and tag "t1" the key is "u1|t1". The model and node are not part of it, so a
    // hit is returned whatever modelID and nodeID were passed; they must belong to `uid`.
    std::string key = fmt::format("{}|{}", uid, tagID);
    if (auto hit = tags->Load(key)) return std::move(*hit);

    std::optional<records::Tag> match;
    // Moves the match into tagCache and returns the same shared object. It dereferences `match`,
    // so it may be called only once a match is set.
    auto keep = [&] {
        auto shared = std::make_shared<const records::Tag>(std::move(*match));
        tags->Store(key, shared);
        return shared;
    };

    // Stays false when the model is not stored, which also rules out the search of the children.
    bool automatic = false;
    models->Read(modelID, [&](const records::Model& m) {
        if (auto t = SearchTag(m, tagID)) {
            match = *t;
        } else {
            automatic = m.Computed.Auto;
        }
    });
    // The model's own data point takes precedence over one of the same ID in the node.
    if (match) return keep();

    std::vector<std::string> children;
    bool nodeFound = nodes->Read(nodeID, [&](const records::Node& n) {
        if (auto t = SearchTag(n, tagID)) {
            match = *t;
        } else {
            // Copied out so that the child lookups below run after this Read has returned.
            children = n.Child;
        }
    });
    if (match) return keep();

    if (nodeFound && automatic) {
        // Children are tried in their listed order, each one's own record before its model, and
        // the first match wins. The search goes one level deep; children of children are not
        // visited.
        for (const auto& child : children) {
            std::string childModel;
            bool childFound = nodes->Read(child, [&](const records::Node& n) {
                if (auto t = SearchTag(n, tagID)) {
                    match = *t;
                } else {
                    childModel = n.Model;
                }
            });
            // A child that is not stored is passed over and the search goes on with the next.
            if (!childFound) continue;
            if (match) return keep();
            models->Read(childModel, [&](const records::Model& m) {
                if (auto t = SearchTag(m, tagID)) match = *t;
            });
            if (match) return keep();
        }
    }
    // A miss is not kept in tagCache, so the same request walks the records again next time.
    return Error{fmt::format("模型:{} 节点:{} uid:{} 中未找到tag:{}", modelID, nodeID, uid, tagID)};
}

Result<records::User> UserRecords::FindLocalCache(const std::string& userID) const {
    return Find(userCache, userID);
}

Result<ObjectPtr> UserRecords::FindLocalMapCache(const std::string& userID) const {
    return FindObject(userMapCache, userID);
}

Result<std::map<std::string, ObjectPtr>> UserRecords::FindLocalMapCacheList(
    const std::vector<std::string>& userIDs) const {
    // Fails as a whole when one user is missing, as FindObjects does.
    auto objects = FindObjects(userMapCache, userIDs);
    if (!objects.ok()) return objects.error();
    std::map<std::string, ObjectPtr> out;
    for (auto& obj : *objects) {
        auto id = obj->find("id");
        // The type is tested before get, which throws on a value that is not a string. Keying by
        // the object's own id merges repeated ids into one entry.
        if (id != obj->end() && id->second.is_string()) {
            out.insert_or_assign(id->second.get<std::string>(), obj);
        }
    }
    return out;
}

Result<std::vector<records::User>> UserRecords::FindLocalDeptUserCacheList(
    const std::vector<std::string>& ids) const {
    return JoinUsers(userDeptUserCache, ids);
}

// Concatenates the role lists in the order of `ids`, so a user holding two of the roles is
// returned twice.
Result<std::vector<records::User>> UserRecords::FindLocalRoleUserCacheList(
    const std::vector<std::string>& ids) const {
    return JoinUsers(userRoleUserCache, ids);
}

}  // namespace rowferry::kit::record_cache
