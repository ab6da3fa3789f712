/*
 * Reads JSON documents from a key-value store, decodes them and files the records into the stores
 * that the lookups search. Start waits for running reload threads, swaps in the new source,
 * empties the stores and loads the documents in turn on the caller's thread before it subscribes
 * to change notices. After that, OnNotice matches a payload against kReloads and hands its index
 * to Reloads, which repeats that load on a background thread. The filing functions finish decoding
 * before they store, so a text that fails to decode leaves the stores as they were. getValue has
 * no lock of its own and relies on Start's order.
 */
#include <array>
#include <iterator>
#include <mutex>
#include <thread>

#include "base/config/config.h"
#include "base/logger/logger.h"
#include "base/metrics/report.h"
#include "broker/mqtt/mqtt.h"
#include "kit/record_cache/record_cache.h"
#include "kit/redis/redis.h"

namespace rowferry::kit::record_cache {
namespace {

using records::Object;

// The key-value store read of the current sources; set by Start.
std::function<Result<std::optional<std::string>>(const std::string&)> getValue;

// Takes over `obj`, which is moved from afterwards; the const result can sit under several keys
// and in callers' hands without further copies.
ObjectPtr Share(Object obj) {
    return std::make_shared<const Object>(std::move(obj));
}

// The value of `key`; nullopt when it cannot be read for any reason.
std::optional<std::string> Value(const std::string& key) {
    auto value = getValue(key);
    if (!value.ok()) return std::nullopt;
    // An absent key is an ok result that holds nullopt, so it passes through here and looks to
    // callers just like a failed read.
    return std::move(*value);
}

// Decodes `text` into `doc`; a failure gives `message` with the decoder's text.
template <typename T>
Status Decode(const std::string& text, T& doc, std::string_view message) {
    // `message` is a format string known only at run time, hence fmt::runtime. One argument is
    // supplied, so a second "{}" in it would make fmt throw.
    if (auto err = records::DecodeText(text, doc)) {
        return Error{fmt::format(fmt::runtime(message), err->text())};
    }
    return std::nullopt;
}

// A generic object's entry as decoded; nullopt when it is missing.
std::optional<Json> Entry(const Object& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end()) return std::nullopt;
    return it->second;
}

void StoreByID(Store<Json, ObjectPtr>& store, std::vector<Object>& objects) {
    auto map = store.Get();
    for (auto& obj : objects) {
        // Entry copies the id out before `obj` is moved, and objects without an id are skipped.
        // The key is the decoded JSON value itself while lookups build theirs from a string, so an
        // id decoded as a number would not match.
        if (auto id = Entry(obj, "id")) map->Store(*id, Share(std::move(obj)));
    }
}

// Lists by key in a vector, which keeps the order of first appearance; a separate index map gives
// each key's position in it.
template <typename T>
using Grouping = std::vector<std::pair<std::string, std::vector<T>>>;

// Appends `item` to the list of `key`, keys in order of first appearance.
template <typename T>
void Append(Grouping<T>& grouping, std::map<std::string, size_t>& index, const std::string& key,
            const T& item) {
    // The size before the insertion is the position a new key will get. For keys a, b, a the index
    // becomes a=0, b=1, and the third item joins list 0. An index must therefore stay with one
    // grouping from the start.
    auto [it, added] = index.try_emplace(key, grouping.size());
    if (added) grouping.emplace_back(key, std::vector<T>{});
    grouping[it->second].second.push_back(item);
}

template <typename T>
void StoreGrouping(Store<std::string, ListPtr<T>>& store, Grouping<T>& grouping) {
    auto map = store.Get();
    for (auto& [key, list] : grouping) {
        // Builds a new list and replaces the key's entry, so a reader holding the former ListPtr
        // keeps an unchanged list. The vector is moved out but its key stays in `grouping`, so
        // callers can still test grouping.empty() afterwards.
        map->Store(key, std::make_shared<const std::vector<T>>(std::move(list)));
    }
}

Status cache(const std::string& text) {
    records::Cache records;
    if (auto err = Decode(text, records, "解析结构错误:{}")) return err;
    // The same text is decoded a second time, now as generic objects; both passes must succeed
    // before the first store is touched.
    records::CacheM objects;
    if (auto err = Decode(text, objects, "解析Map错误:{}")) return err;

    auto modelCache = ModelLogic.modelCache.Get();
    for (auto& m : records.Model) modelCache->Store(m.ID, m);
    StoreByID(ModelLogic.modelMapCache, objects.Model);

    Grouping<records::Node> byModel;
    std::map<std::string, size_t> index;
    auto nodeCache = NodeLogic.nodeCache.Get();
    auto nodeUidMapCache = NodeLogic.nodeUidMapCache.Get();
    for (auto& n : records.Node) {
        // Append copies the node, so `n` is still whole for the two stores below. A node without a
        // model is left out of the lists by model but can still be found by ID and Uid.
        if (!n.Model.empty()) Append(byModel, index, n.Model, n);
        nodeCache->Store(n.ID, n);
        nodeUidMapCache->Store(n.Uid, n);
    }
    StoreGrouping(NodeLogic.nodeCacheWithModelID, byModel);

    auto nodeMapCache = NodeLogic.nodeMapCache.Get();
    auto nodeMapCacheByUid = NodeLogic.nodeMapCacheByUid.Get();
    for (auto& obj : objects.Node) {
        auto id = Entry(obj, "id");
        auto uid = Entry(obj, "uid");
        // The id and uid are taken first because this empties `obj`. Both stores then share one
        // object.
        auto shared = Share(std::move(obj));
        if (id) nodeMapCache->Store(*id, shared);
        if (uid) nodeMapCacheByUid->Store(*uid, shared);
    }
    // Comes after the new models and nodes are in place: cleared earlier, the tag cache could be
    // refilled with data points from the old records while this reload was still storing.
    TagLogic.tagCache.Reset();
    return std::nullopt;
}

Status cacheEvent(const std::string& text) {
    records::EventCache doc;
    if (auto err = Decode(text, doc, "解析错误:{}")) return err;

    Grouping<records::Event> byModelType, byType;
    std::map<std::string, size_t> indexA, indexB;
    auto withID = EventLogic.eventCacheWithEventID.Get();
    for (auto& e : doc.Event) {
        withID->Store(e.ID, e);
        auto model = e.Settings.find("model");
        // The type test comes before get_ref, which throws when the value is not a string.
        if (model != e.Settings.end() && model->second.is_string() &&
            !model->second.get_ref<const std::string&>().empty() && !e.Type.empty()) {
            Append(byModelType, indexA, model->second.get_ref<const std::string&>() + "|" + e.Type,
                   e);
        }
        if (!e.Type.empty()) Append(byType, indexB, e.Type, e);
    }
    // Both groupings go into one store under differently shaped keys. An event of model "m1" and
    // type "alarm" is listed under "m1|alarm" and under "alarm"; FindLocalCache and
    // FindLocalCacheByType rely on these two forms.
    StoreGrouping(EventLogic.eventCache, byModelType);
    StoreGrouping(EventLogic.eventCache, byType);
    // With no events the loop stored nothing, so earlier entries would remain without this
    // replacement.
    if (doc.Event.empty()) EventLogic.eventCacheWithEventID.Reset();
    // Both groupings are empty exactly when no event has a type. That can happen with events
    // present, which is why this test is separate from the one above.
    if (byModelType.empty() && byType.empty()) EventLogic.eventCache.Reset();
    return std::nullopt;
}

Status cacheEventHandler(const std::string& text) {
    records::EventHandlerCache doc;
    if (auto err = Decode(text, doc, "解析错误:{}")) return err;

    Grouping<records::EventHandler> grouping;
    std::map<std::string, size_t> index;
    for (auto& h : doc.EventHandler) {
        // Event and Type keys share one grouping and one store, so a handler with both set is
        // filed twice, and equal keys from either field end up in the same list.
        if (!h.Event.empty()) Append(grouping, index, h.Event, h);
        if (!h.Type.empty()) Append(grouping, index, h.Type, h);
    }
    StoreGrouping(EventHandlerLogic.eventHandlerCache, grouping);
    if (grouping.empty()) EventHandlerLogic.eventHandlerCache.Reset();
    return std::nullopt;
}

Status cacheDept(const std::string& text) {
    records::DeptCacheM doc;
    if (auto err = Decode(text, doc, "解析错误:{}")) return err;
    StoreByID(DeptLogic.deptMapCache, doc.Dept);
    return std::nullopt;
}

Status cacheUser(const std::string& text) {
    records::UserCacheM doc;
    if (auto err = Decode(text, doc, "解析Map错误:{}")) return err;

    StoreByID(UserLogic.userMapCache, doc.User);
    Grouping<records::User> byDept, byRole;
    std::map<std::string, size_t> deptIndex, roleIndex;
    auto userCache = UserLogic.userCache.Get();
    // A user is copied into the list of each non-empty department and role: departments d1 and d2
    // with role r1 give two department entries and one role entry.
    for (auto& u : doc.UserStruct) {
        userCache->Store(u.ID, u);
        for (auto& d : u.Department) {
            if (!d.empty()) Append(byDept, deptIndex, d, u);
        }
        for (auto& r : u.Roles) {
            if (!r.empty()) Append(byRole, roleIndex, r, u);
        }
    }
    StoreGrouping(UserLogic.userDeptUserCache, byDept);
    StoreGrouping(UserLogic.userRoleUserCache, byRole);
    return std::nullopt;
}

Status cacheSetting(const std::string& text) {
    records::SettingCache doc;
    if (auto err = Decode(text, doc, "解析错误:{}")) return err;

    // The store holds a single entry under this fixed key, which SettingRecords::FindLocalCache
    // must spell the same way.
    SettingLogic.settingCache.Get()->Store("setting", doc.Setting);
    auto warnTypeMap = SettingLogic.warnTypeMap.Get();
    for (auto& kind : doc.Setting.Warning.WarningKind) {
        if (!kind.ID.empty()) warnTypeMap->Store(kind.ID, kind.Name);
    }
    return std::nullopt;
}

Status cacheRole(const std::string& text) {
    records::RoleCache doc;
    if (auto err = Decode(text, doc, "解析Map错误:{}")) return err;

    StoreByID(RoleLogic.roleMapCache, doc.RoleMap);
    auto roleCache = RoleLogic.roleCache.Get();
    for (auto& r : doc.Role) roleCache->Store(r.ID, r);
    return std::nullopt;
}

Status cacheSystemVariable(const std::string& text) {
    records::SystemVariableCache doc;
    if (auto err = Decode(text, doc, "解析Map错误:{}")) return err;

    StoreByID(SystemVariableLogic.systemVariableMapCache, doc.SystemVariableMap);
    auto byID = SystemVariableLogic.systemVariableCache.Get();
    auto values = SystemVariableLogic.systemVariableNameValueMapCache.Get();
    for (auto& v : doc.SystemVariable) {
        byID->Store(v.ID, v);
        // Keyed by Uid, unlike the record above, which is keyed by ID.
        values->Store(v.Uid, v.Value);
    }
    return std::nullopt;
}

Status cacheOfflineStatus(const std::string& text) {
    records::OfflineStatusCache doc;
    if (auto err = Decode(text, doc, "解析错误:{}")) return err;

    auto map = OfflineStatusLogic.offlineStatusCache.Get();
    for (auto& [node, status] : doc.OfflineStatus) map->Store(node, status);
    return std::nullopt;
}

// A document of the key-value store and what files it into the caches.
struct Reload {
    // Also the notice payload that asks for this document.
    const char* key;
    Status (*run)(const std::string& text);
    // Log format with one "{}" for the error text.
    const char* message;

    // Reads the document and files it; nothing when it cannot be read.
    Status load() const {
        auto text = Value(key);
        // Counts as success: nothing is logged and the stores keep what they hold.
        if (!text) return std::nullopt;
        return run(*text);
    }
};

// In the order Init runs them.
constexpr Reload kReloads[] = {
    {"config_cache", cache, "更新模型及节点缓存错误:{}"},
    {"config_event_cache", cacheEvent, "更新事件缓存错误:{}"},
    {"config_event_handler_cache", cacheEventHandler, "更新事件handler缓存错误:{}"},
    {"config_dept_cache", cacheDept, "更新部门缓存错误:{}"},
    {"config_user_cache", cacheUser, "更新用户缓存错误:{}"},
    {"config_setting_cache", cacheSetting, "更新系统配置缓存错误:{}"},
    {"config_role_cache", cacheRole, "更新角色缓存错误:{}"},
    {"config_system_variable_cache", cacheSystemVariable, "更新系统变量缓存错误:{}"},
    {"config_offline_cache", cacheOfflineStatus, "更新掉线状态缓存错误:{}"},
};

// Sizes the slots in Reloads; a position in kReloads is also the number of that document's slot.
constexpr size_t kReloadCount = std::size(kReloads);

// Logs the error because a background thread has no caller to return it to.
void RunReload(const Reload& reload) {
    if (auto err = reload.load()) base::logger::Errorf(fmt::runtime(reload.message), err->text());
}

// The reloads that notices ask for, at most one thread per document at a time:
// a notice that arrives while its document's reload runs marks it to run once
// more when it ends, however many such notices arrive. A finished thread is
// joined when the next notice of its document starts one, the rest by Wait.
class Reloads {
  public:
    void Open() {
        std::lock_guard lock(mu_);
        open_ = true;
    }

    void Notice(size_t index) {
        std::lock_guard lock(mu_);
        if (!open_) return;
        Slot& slot = slots_[index];
        if (slot.running) {
            slot.again = true;
            return;
        }
        // Set before the thread exists, so a notice arriving before it gets going marks `again`
        // instead of starting a second one.
        slot.running = true;
        // Joining under mu_ cannot deadlock: the old thread cleared `running` as its last use of
        // the lock.
        if (slot.thread.joinable()) slot.thread.join();  // has ended: running was false
        slot.thread = std::jthread([this, index] { run(index); });
    }

    void Wait(bool close) {
        // The threads are moved out under the lock but joined by this array's destructor after the
        // lock is released, since run needs mu_ to finish. A rerun already marked in `again` is
        // waited for too, because it happens on the same thread.
        std::array<std::jthread, kReloadCount> threads;
        {
            std::lock_guard lock(mu_);
            if (close) open_ = false;
            for (size_t i = 0; i < kReloadCount; ++i) threads[i].swap(slots_[i].thread);
        }
    }  // joins

  private:
    struct Slot {
        bool running = false;  // a thread runs the reload or is about to
        bool again = false;    // a notice came during the running reload
        // Empty once Wait has taken it, even while `running` is still true.
        std::jthread thread;
    };

    void run(size_t index) {
        while (true) {
            base::metrics::Guarded("cache reload", [&] { RunReload(kReloads[index]); });
            // Testing `again` and clearing `running` under one lock means a notice either is seen
            // here or finds the slot idle and starts a thread. Three notices during one reload
            // lead to one more run.
            std::lock_guard lock(mu_);
            Slot& slot = slots_[index];
            if (!slot.again) {
                slot.running = false;
                return;
            }
            slot.again = false;
        }
    }

    std::mutex mu_;  // guards open_ and slots_
    bool open_ = false;
    // Declared after mu_ and so destroyed before it: the threads are joined while the mutex they
    // lock still exists.
    std::array<Slot, kReloadCount> slots_;
};

Reloads& ReloadTasks() {
    static Reloads reloads;
    return reloads;
}

// Does no reading itself, so the subscription's callback is not held up by a reload. A payload
// that equals none of the keys is logged at debug level and otherwise ignored.
void OnNotice(const std::string&, const std::string& payload) {
    base::logger::Debugf("更新缓存:{}", payload);
    for (size_t i = 0; i < kReloadCount; ++i) {
        if (payload == kReloads[i].key) return ReloadTasks().Notice(i);
    }
}

// The filing functions dereference Get() without a null test, so a store they write to has to be
// reset here before the first load. A store added to the query objects belongs in this list too.
void ResetStores() {
    DeptLogic.deptMapCache.Reset();
    EventLogic.eventCache.Reset();
    EventLogic.eventCacheWithEventID.Reset();
    EventHandlerLogic.eventHandlerCache.Reset();
    ModelLogic.modelMapCache.Reset();
    ModelLogic.modelCache.Reset();
    NodeLogic.nodeCache.Reset();
    NodeLogic.nodeMapCache.Reset();
    NodeLogic.nodeCacheWithModelID.Reset();
    NodeLogic.nodeUidMapCache.Reset();
    NodeLogic.nodeMapCacheByUid.Reset();
    OfflineStatusLogic.offlineStatusCache.Reset();
    RoleLogic.roleCache.Reset();
    RoleLogic.roleMapCache.Reset();
    SettingLogic.settingCache.Reset();
    SettingLogic.warnTypeMap.Reset();
    SystemVariableLogic.systemVariableCache.Reset();
    SystemVariableLogic.systemVariableMapCache.Reset();
    SystemVariableLogic.systemVariableNameValueMapCache.Reset();
    TagLogic.tagCache.Reset();
    UserLogic.userCache.Reset();
    UserLogic.userMapCache.Reset();
    UserLogic.userDeptUserCache.Reset();
    UserLogic.userRoleUserCache.Reset();
}

}  // namespace

void Init() {
    if (!base::config::GetBool("mqtt.enable") || !base::config::GetBool("redis.enable") ||
        !base::config::GetBool("cache.enable")) {
        return;
    }
    Start(
        Sources{[](const std::string& key) -> Result<std::optional<std::string>> {
                    // The cluster client when `redis.cluster` is set, the single node otherwise.
                    auto* client = kit::redis::Current();
                    // Value turns this error into a missing document, so a load without a client
                    // leaves the stores unchanged.
                    if (client == nullptr) return Error{"redis: no client"};
                    return client->Get(key);
                },
                [](const std::string& topic, int qos,
                   std::function<void(const std::string&, const std::string&)> handler) -> Status {
                    if (!broker::mqtt::Client) return Fail("mqtt: not connected");
                    return broker::mqtt::Client->Subscribe(topic, qos, std::move(handler));
                }});
}

void Start(Sources sources) {
    // Closing first means no reload thread can be reading getValue while the next line replaces
    // it, or filing old data into the fresh stores.
    ReloadTasks().Wait(true);
    getValue = std::move(sources.get);
    ResetStores();
    for (const auto& reload : kReloads) reload.load();
    // Opened before subscribing, so a notice delivered during the subscription is accepted. If
    // subscribing fails, the loaded caches remain usable but no notices refresh them.
    ReloadTasks().Open();
    if (auto err = sources.subscribe("config_cache_channel", 0, OnNotice)) {
        base::logger::Errorf("更新缓存接收消息错误:{}", err->text());
    }
}

// Leaves the gate open, so a notice arriving during the wait can start a thread that this call
// does not join.
void Wait() {
    ReloadTasks().Wait(false);
}

// Shuts the gate and takes the threads under one lock, so no reload can start between the two. A
// later Start opens it again.
void Close() {
    ReloadTasks().Wait(true);
}

}  // namespace rowferry::kit::record_cache
