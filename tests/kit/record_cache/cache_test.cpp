/*
 * Checks the record caches against documents held in memory, with notices handed over directly
 * instead of through a broker. Before each test the fixture writes a document per key and starts
 * the caches, which load them all. A test then changes a document, which has no effect on lookups
 * until a notice names its key. Notify is used where the result is checked right after it, Send
 * together with Wait where reloads must overlap. The lookup objects are global, so each test
 * closes the caches and the next one starts them afresh.
 */
#include <algorithm>
#include <atomic>
#include <future>
#include <set>
#include <thread>

#include "support/eventually.h"

#include "fixture.h"

namespace rowferry::kit::record_cache::testing {
namespace {

// The automatic flag decides whether a data point may be looked for in the children of this
// model's nodes. The two tag lists are kept apart because a lookup prefers the device list over
// the computed one.
json Model(const std::string& id, bool automatic = false, json deviceTags = json::array(),
           json computedTags = json::array()) {
    return {{"id", id},
            {"name", "model " + id},
            {"computed", {{"auto", automatic}, {"tags", computedTags}}},
            {"device", {{"tags", deviceTags}}}};
}

// The children are given by node id and need not exist: n2 in the fixture names n4, which no
// document defines.
json Node(const std::string& id, const std::string& uid, const std::string& model,
          json child = json::array(), json deviceTags = json::array()) {
    return {{"id", id},
            {"uid", uid},
            {"model", model},
            {"child", child},
            {"device", {{"tags", deviceTags}}}};
}

json TagJSON(const std::string& id, const std::string& name) {
    return {{"id", id}, {"name", name}};
}

json ConfigCache(json models, json nodes) {
    return {{"model", models}, {"node", nodes}};
}

// GoogleTest builds a new fixture object for each test, so kv starts out empty and no document
// changes carry over.
class Caches : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { Log(); }

    void SetUp() override {
        // The data is chosen for its edge cases: t1 is in both tag lists of m1, the missing n4
        // stands before n3 among the children of n2, and n6 has an empty model.
        kv.Set("config_cache",
               ConfigCache({Model("m1", false, {TagJSON("t1", "device t1")},
                                  {TagJSON("t1", "computed t1"), TagJSON("t2", "computed t2")}),
                            Model("m2", true), Model("m3")},
                           {Node("n1", "U1", "m1"), Node("n2", "U2", "m2", {"n4", "n3"}),
                            Node("n3", "U3", "m3", json::array(), {TagJSON("t9", "child t9")}),
                            Node("n5", "U5", "m1"), Node("n6", "U6", "")}));
        // Just e1 has both a model and a type that are non-empty text. The others fail on a number
        // as model, an empty type and an empty model.
        kv.Set("config_event_cache",
               {{"event",
                 {{{"id", "e1"}, {"type", "alarm"}, {"settings", {{"model", "m1"}}}},
                  {{"id", "e2"}, {"type", "alarm"}, {"settings", {{"model", 5}}}},
                  {{"id", "e3"}, {"type", ""}, {"settings", {{"model", "m1"}}}},
                  {{"id", "e4"}, {"type", "alarm"}, {"settings", {{"model", ""}}}}}}});
        kv.Set("config_event_handler_cache", {{"eventHandler",
                                               {{{"id", "h1"}, {"event", "e1"}, {"type", "mail"}},
                                                {{"id", "h2"}, {"event", "e1"}, {"type", ""}},
                                                {{"id", "h3"}, {"event", ""}, {"type", "mail"}}}}});
        // One department has a text id, one a number and one none, which leaves two entries in the
        // store.
        kv.Set("config_dept_cache",
               {{"dept", {{{"id", "d1"}, {"name", "one"}}, {{"id", 7}}, {{"name", "no id"}}}}});
        // The two lists are separate: user holds plain objects found by id, while userStruct holds
        // the records that are grouped by department and role.
        kv.Set("config_user_cache",
               {{"user", {{{"id", "u1"}, {"name", "ann"}}, {{"id", "u2"}}, {{"id", 3}}}},
                {"userStruct",
                 {{{"id", "u1"}, {"department", {"d1", "d1", ""}}, {"roles", {"r1"}}},
                  {{"id", "u2"}, {"department", {"d2"}}, {"roles", {"r1", ""}}}}}});
        kv.Set("config_setting_cache",
               {{"setting",
                 {{"id", "s"},
                  {"warning",
                   {{"warningkind",
                     {{{"id", "w1"}, {"name", "fire"}}, {{"id", ""}, {"name", "x"}}}}}}}}});
        kv.Set("config_role_cache", {{"roleMap", {{{"id", "r1"}, {"name", "admin"}}}},
                                     {"role", {{{"id", "r1"}, {"name", "admin"}}}}});
        kv.Set("config_system_variable_cache",
               {{"systemVariableMap", {{{"id", "v1"}, {"uid", "V1"}}}},
                {"systemVariable", {{{"id", "v1"}, {"uid", "V1"}, {"value", {1, 2}}}}}});
        kv.Set("config_offline_cache", {{"offlineStatus", {{"n1", true}, {"n2", {{"at", 5}}}}}});
        // Comes last because the documents are read at start; one written afterwards would stay
        // unseen until its notice.
        Start(kv.Make());
    }

    // Runs before kv is destroyed, so the caches are closed while their source still exists.
    void TearDown() override { Close(); }

    MemorySources kv;
};

TEST_F(Caches, LoadsEveryDocumentAtStartAndSubscribes) {
    EXPECT_EQ(kv.topic_, "config_cache_channel");
    EXPECT_EQ(kv.qos_, 0);
    EXPECT_EQ(ModelLogic.FindLocalCache("m1")->Name, "model m1");
    EXPECT_EQ((*ModelLogic.FindLocalMapCache("m2"))->at("name"), "model m2");
    EXPECT_EQ(NodeLogic.FindLocalCache("n1")->Uid, "U1");
    EXPECT_EQ(NodeLogic.FindLocalCacheUid("U2")->ID, "n2");
    EXPECT_EQ((*NodeLogic.FindLocalMapCacheByUid("U3"))->at("id"), "n3");
    EXPECT_EQ((*NodeLogic.FindLocalMapCache("n3"))->at("uid"), "U3");
    auto byModel = NodeLogic.FindLocalCacheByModelID("m1");
    ASSERT_TRUE(byModel.ok());
    ASSERT_EQ((*byModel)->size(), 2u);
    // Nodes of one model keep the order of the document, n1 before n5.
    EXPECT_EQ((*byModel)->at(0).ID, "n1");
    EXPECT_EQ((*byModel)->at(1).ID, "n5");
    // n6 has an empty model, and such nodes form no group.
    EXPECT_EQ(NodeLogic.FindLocalCacheByModelID("").error().text(), kNotFound);
    EXPECT_EQ(EventLogic.FindLocalCacheByEventID("e3")->ID, "e3");
    EXPECT_EQ((*DeptLogic.FindLocalCacheList({"d1"}))[0]->at("name"), "one");
    EXPECT_EQ(UserLogic.FindLocalCache("u2")->ID, "u2");
    EXPECT_EQ(SettingLogic.FindLocalCache()->ID, "s");
    EXPECT_EQ(*SettingLogic.FindLocalWarnTypeMapCache("w1"), "fire");
    EXPECT_EQ(SettingLogic.FindLocalWarnTypeMapCache("").error().text(), kNotFound);
    EXPECT_EQ(RoleLogic.FindLocalCache("r1")->Name, "admin");
    EXPECT_EQ((*RoleLogic.FindLocalMapCache("r1"))->at("name"), "admin");
    EXPECT_EQ(SystemVariableLogic.FindLocalCache("v1")->Uid, "V1");
    // The value is found by the uid V1, not by the id v1, and comes back as the JSON array it was.
    EXPECT_EQ(*SystemVariableLogic.FindLocalNameValueMapCache("V1"), json({1, 2}));
    EXPECT_EQ((*SystemVariableLogic.FindLocalMapCache("v1"))->at("uid"), "V1");
    EXPECT_EQ(*OfflineStatusLogic.FindLocalCache("n1"), true);
    EXPECT_EQ(*OfflineStatusLogic.FindLocalCache("n2"), json({{"at", 5}}));
}

TEST_F(Caches, EventsGroupByModelAndTypeOnlyWithTextModelAndType) {
    // Turns a failed lookup into an empty list, so a missing group shows up as a plain mismatch
    // instead of a dereferenced error.
    auto ids = [](const Result<ListPtr<records::Event>>& r) {
        std::vector<std::string> out;
        if (r.ok()) {
            for (auto& e : **r) out.push_back(e.ID);
        }
        return out;
    };
    EXPECT_EQ(ids(EventLogic.FindLocalCache("m1|alarm")), std::vector<std::string>{"e1"});
    EXPECT_EQ(ids(EventLogic.FindLocalCacheByType("alarm")),
              (std::vector<std::string>{"e1", "e2", "e4"}));
    // The number 5 of e2 is not converted to text for the key, and an empty model or type makes no
    // key either, so e4 and e3 are absent here.
    EXPECT_EQ(EventLogic.FindLocalCache("5|alarm").error().text(), kNotFound);
    EXPECT_EQ(EventLogic.FindLocalCache("|alarm").error().text(), kNotFound);
    EXPECT_EQ(EventLogic.FindLocalCache("m1|").error().text(), kNotFound);

    auto handlers = EventHandlerLogic.FindLocalCache("e1");
    ASSERT_TRUE(handlers.ok());
    // Each grouping skips a handler only for its own missing key: h2 has no type but counts under
    // e1, and h3 has no event but counts under mail.
    EXPECT_EQ((*handlers)->size(), 2u);
    auto mail = EventHandlerLogic.FindLocalCacheByHandlerType("mail");
    ASSERT_TRUE(mail.ok());
    ASSERT_EQ((*mail)->size(), 2u);
    EXPECT_EQ((*mail)->at(0).ID, "h1");
    EXPECT_EQ((*mail)->at(1).ID, "h3");
}

TEST_F(Caches, UsersGroupByEveryNonEmptyDepartmentAndRole) {
    auto d1 = UserLogic.FindLocalDeptUserCacheList({"d1"});
    ASSERT_TRUE(d1.ok());
    EXPECT_EQ(d1->size(), 2u);  // listed twice in its department list
    EXPECT_TRUE(UserLogic.FindLocalDeptUserCacheList({""})->empty());
    auto joined = UserLogic.FindLocalDeptUserCacheList({"d2", "missing", "d1"});
    ASSERT_TRUE(joined.ok());
    // The groups are joined in the order asked for: d2 gives u2, the missing one gives nothing and
    // d1 gives u1 twice, so 1 + 0 + 2 = 3.
    ASSERT_EQ(joined->size(), 3u);
    EXPECT_EQ(joined->at(0).ID, "u2");
    auto r1 = UserLogic.FindLocalRoleUserCacheList({"r1"});
    ASSERT_TRUE(r1.ok());
    EXPECT_EQ(r1->size(), 2u);
}

TEST_F(Caches, GenericObjectsAreKeyedByTheirIdAsDecoded) {
    // Keys keep their JSON type, so the text 7 does not find the department whose id is the number
    // 7.
    EXPECT_EQ(DeptLogic.FindLocalCacheList({"7"}).error().text(), kNotFound);
    EXPECT_EQ(DeptLogic.deptMapCache.Get()->Size(), 2u);  // "d1" and the number 7
    EXPECT_TRUE(DeptLogic.deptMapCache.Get()->Load(json(7)).has_value());
    EXPECT_EQ(UserLogic.FindLocalMapCache("3").error().text(), kNotFound);
}

TEST_F(Caches, ListLookupsFailOrSkipMissingKeys) {
    // One missing key fails the whole list here, and no partial result is returned. An empty list
    // of keys succeeds with an empty result.
    EXPECT_EQ(DeptLogic.FindLocalCacheList({"d1", "missing"}).error().text(), kNotFound);
    EXPECT_TRUE(DeptLogic.FindLocalCacheList({})->empty());
    EXPECT_EQ(RoleLogic.FindLocalMapCacheList({"r1", "x"}).error().text(), kNotFound);
    EXPECT_EQ(SystemVariableLogic.FindLocalMapCacheList({"v1"})->size(), 1u);
    auto users = UserLogic.FindLocalMapCacheList({"u1", "u2"});
    ASSERT_TRUE(users.ok());
    EXPECT_EQ(users->size(), 2u);
    EXPECT_EQ(users->at("u1")->at("name"), "ann");
    EXPECT_EQ(UserLogic.FindLocalMapCacheList({"u1", "nope"}).error().text(), kNotFound);
    auto statuses = OfflineStatusLogic.FindLocalCacheList({"n1", "n2"});
    ASSERT_TRUE(statuses.ok());
    EXPECT_EQ(statuses->at("n2"), json({{"at", 5}}));
    EXPECT_EQ(OfflineStatusLogic.FindLocalCacheList({"n1", "n9"}).error().text(), kNotFound);
    // Unlike the lists above, the node lookup leaves out what it cannot find: three ids go in and
    // two nodes come out.
    auto nodes = NodeLogic.FindLocalCacheList({"n1", "missing", "n3"});
    ASSERT_TRUE(nodes.ok());
    EXPECT_EQ(nodes->size(), 2u);
    EXPECT_EQ(nodes->at("n3").Uid, "U3");
}

TEST_F(Caches, RecordLookupsReturnCopiesAndObjectsAreShared) {
    auto m = ModelLogic.FindLocalCache("m1");
    ASSERT_TRUE(m.ok());
    // m is a copy of the record, so neither the new name nor the cleared tags reach the store.
    m->Name = "changed";
    m->Device.Tags.clear();
    EXPECT_EQ(ModelLogic.FindLocalCache("m1")->Name, "model m1");
    EXPECT_EQ(ModelLogic.FindLocalCache("m1")->Device.Tags.size(), 1u);
    // Both lookups return a pointer, and equal pointers mean that the same stored object is handed
    // out each time.
    EXPECT_EQ(*ModelLogic.FindLocalMapCache("m1"), *ModelLogic.FindLocalMapCache("m1"));
    EXPECT_EQ(ModelLogic.FindLocalCache("nope").error().text(), kNotFound);
}

TEST_F(Caches, DataPointLookups) {
    // t1 is in both lists of m1 and the device entry wins; t2 is only in the computed list and is
    // found there.
    EXPECT_EQ(ModelLogic.FindCacheTag("m1", "t1")->Name, "device t1");
    EXPECT_EQ(ModelLogic.FindCacheTag("m1", "t2")->Name, "computed t2");
    // A known model without the data point gives kNoTag, while an unknown model gives kNotFound.
    EXPECT_EQ(ModelLogic.FindCacheTag("m1", "t3").error().text(), kNoTag);
    EXPECT_EQ(ModelLogic.FindCacheTag("m9", "t1").error().text(), kNotFound);
    EXPECT_EQ(NodeLogic.FindCacheTag("n3", "t9")->Name, "child t9");
    EXPECT_EQ(NodeLogic.FindCacheTag("n1", "t9").error().text(), kNoTag);

    auto direct = TagLogic.FindLocalCache("m1", "n1", "U1", "t2");
    ASSERT_TRUE(direct.ok());
    EXPECT_EQ((*direct)->Name, "computed t2");
    // The lookup also fills the data point store, under the uid and the tag id joined by a bar.
    EXPECT_EQ(*TagLogic.tagCache.Get()->Load("U1|t2"), *direct);
}

TEST_F(Caches, DataPointOfAChildAssetOnlyWithAutomaticModelAndCachedUntilReload) {
    // m3 does not compute automatically: the child of n3 is not searched.
    kv.Set("config_cache", ConfigCache({Model("m2", true), Model("m3")},
                                       {Node("n2", "U2", "m2", {"n4", "n3"}),
                                        Node("n3", "U3", "m3", {"n2"}, {TagJSON("t9", "v1")}),
                                        Node("n7", "U7", "m3", {"n3"})}));
    kv.Notify("config_cache");
    // n3, the child of n7, does hold t9, but m3 is not automatic, so the search ends at n7. The
    // message names the model, node, uid and tag that were asked for.
    EXPECT_EQ(TagLogic.FindLocalCache("m3", "n7", "U7", "t9").error().text(),
              "模型:m3 节点:n7 uid:U7 中未找到tag:t9");

    // m2 is automatic and n2 has no t9 itself, so its children are tried: n4 does not exist and is
    // passed over, then n3 supplies v1.
    auto first = TagLogic.FindLocalCache("m2", "n2", "U2", "t9");
    ASSERT_TRUE(first.ok()) << first.error().text();
    EXPECT_EQ((*first)->Name, "v1");

    // The child's data point changes in the node store: the second call is
    // answered from the data point store until models and nodes are reloaded.
    records::Node n3 = *NodeLogic.FindLocalCache("n3");
    n3.Device.Tags.at(0).Name = "v2";
    // Writes straight into the node store. A notice would also empty the data point store and hide
    // that v1 is answered from there.
    NodeLogic.nodeCache.Get()->Store("n3", n3);
    EXPECT_EQ((*TagLogic.FindLocalCache("m2", "n2", "U2", "t9"))->Name, "v1");
    kv.Set("config_cache", ConfigCache({Model("m2", true)}, {Node("n2", "U2", "m2", {"n3"}),
                                                             Node("n3", "U3", "m3", json::array(),
                                                                  {TagJSON("t9", "v2")})}));
    kv.Notify("config_cache");
    EXPECT_EQ(TagLogic.tagCache.Get()->Size(), 0u);
    EXPECT_EQ((*TagLogic.FindLocalCache("m2", "n2", "U2", "t9"))->Name, "v2");
}

TEST_F(Caches, ANoticeReloadsExactlyItsDocument) {
    kv.Set("config_role_cache", {{"role", {{{"id", "r1"}, {"name", "renamed"}}}}});
    // Changed without a notice: the settings still read s afterwards, so the role notice reloads
    // its own document and no other.
    kv.Set("config_setting_cache", {{"setting", {{"id", "other"}}}});
    kv.Notify("config_role_cache");
    EXPECT_EQ(RoleLogic.FindLocalCache("r1")->Name, "renamed");
    EXPECT_EQ(SettingLogic.FindLocalCache()->ID, "s");
    EXPECT_TRUE(Log().Has("msg=\"更新缓存:config_role_cache\""));
}

TEST_F(Caches, RemovedModelStaysWhileTheDataPointStoreIsEmptied) {
    ASSERT_TRUE(TagLogic.FindLocalCache("m1", "n1", "U1", "t1").ok());
    // Leaves m1 out of the new document. Models are merged into the store and m1 survives, but the
    // data points found earlier are dropped because they may be out of date.
    kv.Set("config_cache", ConfigCache({Model("m2")}, {Node("n2", "U2", "m2")}));
    kv.Notify("config_cache");
    EXPECT_EQ(ModelLogic.FindLocalCache("m1")->Name, "model m1");
    EXPECT_EQ(TagLogic.tagCache.Get()->Size(), 0u);
}

TEST_F(Caches, AnEmptyEventListEmptiesBothEventStores) {
    kv.Set("config_event_cache", {{"event", json::array()}});
    kv.Notify("config_event_cache");
    EXPECT_EQ(EventLogic.FindLocalCacheByEventID("e1").error().text(), kNotFound);
    EXPECT_EQ(EventLogic.FindLocalCacheByType("alarm").error().text(), kNotFound);
}

TEST_F(Caches, EventsWithoutTypesReplaceOnlyTheGroupedStore) {
    // The list is not empty, so e9 is added to the events by id and e1 stays. Without a type e9
    // forms no group, and the grouped store is replaced by an empty one. Only an empty list clears
    // both.
    kv.Set("config_event_cache", {{"event", {{{"id", "e9"}}}}});
    kv.Notify("config_event_cache");
    EXPECT_EQ(EventLogic.FindLocalCacheByType("alarm").error().text(), kNotFound);
    EXPECT_EQ(EventLogic.FindLocalCacheByEventID("e1")->ID, "e1");
    EXPECT_EQ(EventLogic.FindLocalCacheByEventID("e9")->ID, "e9");
}

TEST_F(Caches, NoHandlersEmptiesTheHandlerStore) {
    // h9 has neither an event nor a type, so the new grouping is empty and replaces the old one,
    // e1 included.
    kv.Set("config_event_handler_cache", {{"eventHandler", {{{"id", "h9"}}}}});
    kv.Notify("config_event_handler_cache");
    EXPECT_EQ(EventHandlerLogic.FindLocalCache("e1").error().text(), kNotFound);
}

TEST_F(Caches, PayloadsThatAreNotKeysAreIgnored) {
    kv.Set("config_role_cache", {{"role", {{{"id", "r1"}, {"name", "renamed"}}}}});
    // The payload is compared exactly, so neither a trailing blank nor another letter case matches
    // the key.
    kv.Notify("config_role_cache ");
    kv.Notify("CONFIG_ROLE_CACHE");
    EXPECT_EQ(RoleLogic.FindLocalCache("r1")->Name, "admin");
}

TEST_F(Caches, AMissingOrUnreachableDocumentChangesNothing) {
    kv.Del("config_cache");
    kv.Notify("config_cache");
    EXPECT_EQ(ModelLogic.FindLocalCache("m1")->Name, "model m1");
    EXPECT_EQ(NodeLogic.FindLocalCacheByModelID("m1").ok(), true);
    // Stores one data point after the first notice. The size of 1 below then shows that a reload
    // which cannot read its document leaves that store alone.
    ASSERT_TRUE(TagLogic.FindLocalCache("m1", "n1", "U1", "t1").ok());
    kv.SetDown(true);
    kv.Notify("config_cache");
    EXPECT_EQ(TagLogic.tagCache.Get()->Size(), 1u);
}

TEST_F(Caches, ADocumentThatDoesNotDecodeIsLoggedAndKeepsTheStores) {
    // line holds the beginning of the log message without its closing quote, because the details
    // of the error follow it.
    struct Case {
        std::string key, text, line;
    };
    // The texts fail at different depths: some are not JSON, some have the wrong type at the top,
    // others deep inside one record. One bad record rejects the document as a whole, as with the
    // number in the node list.
    const Case cases[] = {
        {"config_cache", R"({"node": [{"id": "n1", "custom": {"intervalTime": 2.5}}]})",
         "msg=\"更新模型及节点缓存错误:解析结构错误:"},
        {"config_cache",
         R"({"model": [{"id": "m1", "device": {"tags": [{"rules": {"a": "x"}}]}}]})",
         "msg=\"更新模型及节点缓存错误:解析结构错误:"},
        {"config_cache", R"({"model": [], "node": [1]})",
         "msg=\"更新模型及节点缓存错误:解析结构错误:"},
        {"config_event_cache", R"({"event": {}})", "msg=\"更新事件缓存错误:解析错误:"},
        {"config_event_handler_cache", "[", "msg=\"更新事件handler缓存错误:解析错误:"},
        {"config_dept_cache", R"({"dept": [1]})", "msg=\"更新部门缓存错误:解析错误:"},
        {"config_user_cache", R"({"userStruct": [{"roles": "r"}]})",
         "msg=\"更新用户缓存错误:解析Map错误:"},
        {"config_setting_cache", R"({"setting": []})", "msg=\"更新系统配置缓存错误:解析错误:"},
        {"config_role_cache", R"({"role": 1})", "msg=\"更新角色缓存错误:解析Map错误:"},
        {"config_system_variable_cache", R"({"systemVariable": "x"})",
         "msg=\"更新系统变量缓存错误:解析Map错误:"},
        {"config_offline_cache", R"({"offlineStatus": []})",
         "msg=\"更新掉线状态缓存错误:解析错误:"},
    };
    for (const auto& c : cases) {
        kv.SetText(c.key, c.text);
        kv.Notify(c.key);
        EXPECT_TRUE(Log().Has(c.line)) << c.key << " " << c.text;
    }
    // The n1 of the first case has no uid, so finding U1 proves that nothing of that document was
    // stored.
    EXPECT_EQ(NodeLogic.FindLocalCache("n1")->Uid, "U1");
    EXPECT_EQ(ModelLogic.FindLocalCache("m1")->Device.Tags.size(), 1u);
    EXPECT_EQ(EventLogic.FindLocalCacheByEventID("e1")->ID, "e1");
    EXPECT_EQ(RoleLogic.FindLocalCache("r1")->Name, "admin");
    EXPECT_EQ(*OfflineStatusLogic.FindLocalCache("n1"), true);
}

TEST_F(Caches, DocumentsThatDoNotDecodeAtStartLeaveTheirStoresEmpty) {
    // A document that fails at start is not logged, unlike one that fails after a notice; an
    // unchanged log length proves it.
    auto before = Log().Text().size();
    kv.SetText("config_cache", R"({"node": [{"offlined": "yes"}]})");
    // Starts the caches again over the ones from SetUp. m1 is then gone, so a start does not keep
    // earlier contents, and the roles still load despite the broken models.
    Start(kv.Make());
    EXPECT_EQ(ModelLogic.FindLocalCache("m1").error().text(), kNotFound);
    EXPECT_EQ(RoleLogic.FindLocalCache("r1")->Name, "admin");
    EXPECT_EQ(Log().Text().size(), before);
}

TEST_F(Caches, AFailedSubscriptionIsLogged) {
    // The documents are loaded even when subscribing fails; the caches then work without notices.
    Start(kv.Make(Error{"not connected"}));
    EXPECT_TRUE(Log().Has("msg=\"更新缓存接收消息错误:not connected\""));
    EXPECT_EQ(ModelLogic.FindLocalCache("m1")->Name, "model m1");
}

TEST_F(Caches, LookupsRunInParallelWithReloads) {
    // Two versions of the events: every event store read must be one of them,
    // complete.
    auto events = [](const std::string& type, int n) {
        json list = json::array();
        for (int i = 0; i < n; ++i) {
            list.push_back({{"id", type + std::to_string(i)},
                            {"type", type},
                            {"settings", {{"model", "m1"}}}});
        }
        return json{{"event", list}};
    };
    std::atomic<bool> stop = false;
    // The readers count bad reads here and the test thread checks the sum after they have ended.
    std::atomic<int> torn = 0;
    std::vector<std::jthread> readers;
    for (int r = 0; r < 3; ++r) {
        readers.emplace_back([&] {
            while (!stop) {
                for (const char* type : {"a", "b"}) {
                    auto list = EventLogic.FindLocalCacheByType(type);
                    // One version has three events of type a, the other five of type b. A type may
                    // be absent because the other version is in place, but a list that is found
                    // must have its full length.
                    if (list.ok() && (*list)->size() != (type[0] == 'a' ? 3u : 5u)) ++torn;
                }
                auto m = ModelLogic.FindLocalCache("m1");
                // m1 is in the document at each reload, so a failed lookup would mean that readers
                // can see a half-filled store.
                if (!m.ok() || m->ID != "m1") ++torn;
                (void)TagLogic.FindLocalCache("m1", "n1", "U1", "t1");
                (void)NodeLogic.FindLocalCacheByModelID("m1");
            }
        });
    }
    for (int i = 0; i < 30; ++i) {
        // Even rounds install the five b events and odd rounds the three a events, so each reload
        // replaces the other version.
        kv.Set("config_event_cache", i % 2 ? events("a", 3) : events("b", 5));
        kv.Notify("config_event_cache");
        kv.Notify("config_cache");
    }
    stop = true;
    // Destroying a jthread joins it. stop has to be set first, since the readers watch that flag
    // and would otherwise run on forever.
    readers.clear();
    EXPECT_EQ(torn, 0);
}

TEST_F(Caches, AFloodOfNoticesRunsOneReloadPerDocumentAtATimeAndOnceMoreAfterIt) {
    // The first reload of the roles waits in its read until the flood is in.
    std::promise<void> release;
    // A shared future can be waited on by more than one reload. Once released it stays ready, so
    // the second reload passes without stopping.
    std::shared_future<void> gate = release.get_future().share();
    std::mutex m;
    // These counters and the thread set are guarded by m, as reloads run on other threads; most is
    // the highest number of role reads under way at once.
    int reads = 0, running = 0, most = 0;
    std::set<std::thread::id> threads;
    kv.OnGet([&](const std::string& key) {
        if (key != "config_role_cache") return;
        {
            std::lock_guard lock(m);
            ++reads;
            most = std::max(most, ++running);
            threads.insert(std::this_thread::get_id());
        }
        // Waits without holding m; otherwise readsSoFar would block on the same mutex and the test
        // could not reach the release.
        gate.wait();
        std::lock_guard lock(m);
        --running;
    });
    auto readsSoFar = [&] {
        std::lock_guard lock(m);
        return reads;
    };

    // Send does not wait for the reload. The role reload is held at the gate, so waiting for it
    // here would never end.
    kv.Send("config_role_cache");
    ASSERT_TRUE(rowferry::testing::Eventually([&] { return readsSoFar() == 1; }));
    kv.Set("config_role_cache", {{"role", {{{"id", "r1"}, {"name", "renamed"}}}}});
    // These notices arrive while the first reload is held, so they have to be merged into one more
    // run, which then reads the renamed role.
    for (int i = 0; i < 1000; ++i) kv.Send("config_role_cache");
    // Another document reloads meanwhile.
    kv.Set("config_setting_cache", {{"setting", {{"id", "other"}}}});
    kv.Send("config_setting_cache");
    EXPECT_TRUE(
        rowferry::testing::Eventually([] { return SettingLogic.FindLocalCache()->ID == "other"; }));
    // The settings were reloaded in the meantime, yet no second role read has begun: a held reload
    // blocks its own document and not the others.
    EXPECT_EQ(readsSoFar(), 1);

    // The gate must open before Wait, which would otherwise wait for a reload that cannot finish.
    release.set_value();
    Wait();
    EXPECT_EQ(reads, 2);  // the running reload, then once more for the whole flood
    EXPECT_EQ(most, 1);
    // Two reloads use two threads at most, so the thousand notices did not each get their own.
    EXPECT_LE(threads.size(), 2u);
    EXPECT_EQ(RoleLogic.FindLocalCache("r1")->Name, "renamed");
    // The hook refers to local variables of this test, so it is removed before they go out of
    // scope.
    kv.OnGet(nullptr);
}

}  // namespace
}  // namespace rowferry::kit::record_cache::testing
