/*
 * Checks the platform records in two forms: plain structs decoded from JSON, and Mongo variants
 * decoded from BSON documents. Fixture functions build one JSON value per record, and RoundTrip
 * decodes and encodes it. The document tests reuse those fixtures after AsDocument and
 * ModelDocument have changed the ids and the parts whose kind differs. Since empty fields are
 * encoded too, a key added to a record has to be added to its fixture, or the comparison fails.
 * Smaller tests cover defaults, key matching, wrong kinds and single BSON kinds.
 */
#include "records/platform_records.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "records/bson.h"
#include "support/bson.h"

using namespace rowferry;

using records::Json;

namespace {

// Rules may hold only numbers here, because the plain record refuses text in them. The value,
// logic and startTime members are nested JSON and statsVal is null, so the round trip also covers
// parts without a fixed shape.
const char* kTag = R"({
    "id": "t1", "dataType": "number", "type": "device", "value": {"a": [1, "x"]},
    "name": "temperature", "policy": "p", "groupname": "g", "unit": "C",
    "logic": {"op": "+"}, "formulaLogic": "a+b", "statsMethod": "avg", "statsTag": "t0",
    "statsInterval": "1h", "rules": {"high": 90.5, "low": -3}, "intervalType": "fixed",
    "interval": 5, "startTime": {"h": 1}, "statsVal": null})";

// The node fixture borrows computed, device and warning from here, and the document fixtures start
// from both, so an edit reaches nearly all round trips. The same tag is placed under computed and
// under device.
Json ModelFixture() {
    Json tag = Json::parse(kTag);
    return Json{
        {"id", "m1"},
        {"name", "pump"},
        {"computed",
         {{"auto", true},
          {"tags", Json::array({tag})},
          {"extraTags", Json::array({{{"key", "k"}, {"value", "v"}}})}}},
        {"device",
         {{"driver", "modbus"},
          {"tags", Json::array({tag})},
          {"commands", Json::array({{{"id", "c1"}, {"name", "start"}}})},
          {"settings", {{"interval", 2.5}, {"network", {{"timeout", 3}, {"interval", 4}}}}}}},
        {"warning",
         {{"restrainWarning", true},
          {"rules", Json::array({{{"id", "r1"},
                                  {"level", "high"},
                                  {"type", "t"},
                                  {"description", "d"},
                                  {"logic", {{"x", 1}}},
                                  {"formulaLogic", "f"},
                                  {"interval", 1.5},
                                  {"disable", true},
                                  {"handle", true},
                                  {"alert", true},
                                  {"extraTags", Json::array({{{"id", "e"}, {"name", "n"}}})},
                                  {"delay", 2},
                                  {"deadZone", 0.5},
                                  {"once", true},
                                  {"onceBeforeRecover", true}}})}}},
        {"relations", {{"child", {"m2"}}, {"parent", {"m0"}}}}};
}

// The model member is the id of a model, not the model itself. The 17 top-level keys match the
// count that the empty record test expects.
Json NodeFixture() {
    Json model = ModelFixture();
    return Json{{"id", "n1"},
                {"uid", "U1"},
                {"name", "pump 1"},
                {"model", "m1"},
                {"computed", model["computed"]},
                {"device", model["device"]},
                {"department", {"d1", "d2"}},
                {"parent", {"n0"}},
                {"child", {"n2"}},
                {"warning", model["warning"]},
                {"offlined", true},
                {"timeoutTime", "1s"},
                {"connectTime", "2s"},
                {"createTime", "3s"},
                {"status", "on"},
                {"type", "device"},
                {"custom", {{"intervalTime", 7}, {"YPMC", "y"}}}};
}

// Warning, email, wechat and dingtalk have a fixed shape in the plain record. The document variant
// holds them as maps, so its test swaps in smaller objects.
Json SettingFixture() {
    return Json{
        {"id", "s1"},
        {"name", "setting"},
        {"warning",
         {{"warnTag", true},
          {"audio", "a.mp3"},
          {"warningkind",
           Json::array({{{"id", "w1"}, {"name", "fire"}, {"alert", true}, {"handle", false}}})}}},
        {"email",
         {{"host", "h"}, {"port", 25}, {"from", "f"}, {"to", {"a", "b"}}, {"password", "p"}}},
        {"wechat", {{"appid", "a"}, {"secret", "s"}}},
        {"propTag", "pt"},
        {"onlineCheck", true},
        {"dingtalk", {{"agentid", "g"}, {"appKey", "k"}, {"appSecret", "s"}}},
        {"sms", {{"appKey", "k"}, {"appSecret", "s"}}}};
}

// The handlers list mixes a number, text and null, since its elements may be of any kind. The
// document test uses this fixture with nothing but the id changed.
Json EventFixture() {
    return {{"id", "e1"},      {"name", "n"},
            {"owner", "o"},    {"settings", {{"model", "m1"}}},
            {"type", "alarm"}, {"handlers", {1, "h", nullptr}},
            {"invalid", true}};
}

Json EventHandlerFixture() {
    return {{"id", "h1"},
            {"handlerName", "n"},
            {"event", "e1"},
            {"settings", {{"a", 1}}},
            {"type", "mail"}};
}

// The timeoutTimeUse member is text here but a whole number in the document variant, which is why
// that test overrides it.
Json UserFixture() {
    return {{"id", "u1"},    {"name", "n"},  {"department", {"d"}},   {"roles", {"r"}},
            {"openid", "o"}, {"phone", "p"}, {"timeoutTimeUse", "t"}, {"adminAccess", true}};
}

Json RoleFixture() {
    return {{"id", "r1"},
            {"name", "n"},
            {"users", {"u1"}},
            {"permission", {"p"}},
            {"description", "d"}};
}

Json SystemVariableFixture() {
    return {{"id", "v1"}, {"name", "n"}, {"uid", "V"}, {"value", {{"x", {1, 2}}}}};
}

// Decodes `fixture`, checks that encoding gives the fixture back, and that
// decoding the encoding gives an equal record.
template <typename T>
T RoundTrip(const Json& fixture) {
    T record;
    auto err = records::DecodeValue(fixture, record, "");
    // The streamed part runs only when the check fails, so err is dereferenced only if it holds an
    // error.
    EXPECT_FALSE(err) << err->text();
    Json encoded = record;
    // JSON equality compares numbers by value, so an integer and an equal float count as the same
    // here.
    EXPECT_EQ(encoded, fixture);
    // A fresh record, so that nothing left from the first pass can hide a key missing from the
    // encoding.
    T again;
    EXPECT_FALSE(records::DecodeValue(encoded, again, ""));
    EXPECT_EQ(again, record);
    // Returned so that callers can look at single fields. If two keys of one kind were swapped in
    // both directions, the round trip alone would still pass.
    return record;
}

}  // namespace

TEST(Records, FullFixturesRoundTrip) {
    auto node = RoundTrip<records::Node>(NodeFixture());
    EXPECT_TRUE(node.Offined);
    EXPECT_EQ(node.Custom.IntervalTime, 7);
    EXPECT_EQ(node.Device.Tags.at(0).Rules.at("high"), 90.5);
    EXPECT_EQ(node.Device.Settings.Network.Timeout, 3);
    auto m = RoundTrip<records::Model>(ModelFixture());
    EXPECT_TRUE(m.Computed.Auto);
    EXPECT_EQ(m.Warning.Rule.at(0).ExtraTags.at(0).Id, "e");
    auto s = RoundTrip<records::Setting>(SettingFixture());
    EXPECT_EQ(s.Warning.WarningKind.at(0).Name, "fire");
    EXPECT_EQ(s.Email.Port, 25);
    RoundTrip<records::Event>(EventFixture());
    RoundTrip<records::EventHandler>(EventHandlerFixture());
    RoundTrip<records::User>(UserFixture());
    RoundTrip<records::Role>(RoleFixture());
    RoundTrip<records::SystemVariable>(SystemVariableFixture());
}

TEST(Records, EmptyRecordEncodesEveryField) {
    Json encoded = records::Node{};
    EXPECT_EQ(encoded.size(), 17u);
    EXPECT_EQ(encoded["id"], "");
    EXPECT_EQ(encoded["offlined"], false);
    // An empty list is written as [] and not as null, so readers can iterate over it without a
    // check.
    EXPECT_EQ(encoded["child"], Json::array());
    EXPECT_EQ(encoded["custom"], (Json{{"intervalTime", 0}, {"YPMC", ""}}));
    // A part of any kind has null as its empty form, while the rules map on the next line gives an
    // empty object.
    EXPECT_EQ(Json(records::Tag{})["value"], nullptr);
    EXPECT_EQ(Json(records::Tag{})["rules"], Json::object());
}

TEST(Records, KeysExactFirstThenAnyCase) {
    records::Node node;
    ASSERT_FALSE(records::DecodeText(
        R"({"ID": "upper", "Uid": "u", "offined": true, "unknown": 1, "custom": null})", node));
    EXPECT_EQ(node.ID, "upper");
    EXPECT_EQ(node.Uid, "u");
    EXPECT_FALSE(node.Offined);  // the field name is not the key
    records::Tag tag;
    ASSERT_FALSE(records::DecodeText(R"({"GroupName": "a", "groupname": "b"})", tag));
    // The key is all lower case although the field is not. The exact key wins even though the
    // other spelling comes first in the text.
    EXPECT_EQ(tag.GroupName, "b");
}

TEST(Records, WrongKindFailsTheWholeDocument) {
    struct Case {
        const char* name;
        std::string text;
    };
    // Each bad value sits in a record inside one of the cache's lists, so the error has to travel
    // up through every level. Nothing is converted to fit: 2.5 is not cut to 2, and the text true
    // is not taken for a boolean.
    const Case cases[] = {
        {"text inside rules",
         R"({"model": [{"id": "m", "device": {"tags": [{"id": "t", "rules": {"a": "x"}}]}}]})"},
        {"fractional intervalTime", R"({"node": [{"id": "n", "custom": {"intervalTime": 2.5}}]})"},
        {"list as text", R"({"node": [{"id": "n", "child": "n2"}]})"},
        {"text as boolean", R"({"model": [{"id": "m", "computed": {"auto": "true"}}]})"},
    };
    for (const auto& c : cases) {
        records::Cache cache;
        EXPECT_TRUE(records::DecodeText(c.text, cache)) << c.name;
    }
    records::Cache cache;
    auto err = records::DecodeText(R"({"node": [{"custom": {"intervalTime": 2.5}}]})", cache);
    ASSERT_TRUE(err);
    // The key of the innermost field is still in the text after the error has passed through the
    // node and the list.
    EXPECT_NE(err->text().find("intervalTime"), std::string::npos) << err->text();
}

namespace {

using rowferry::testing::BsonDoc;

// Dereferences the parse result, so the text must be 24 hex digits.
records::ObjectID Oid(const char* hex) {
    return *records::ObjectID::FromHex(hex);
}

}  // namespace

TEST(MongoRecords, NodeFromDocument) {
    // The $oid, $numberInt, $numberLong and $date wrappers are extended JSON: they give the
    // document real BSON types that plain JSON text cannot express.
    BsonDoc d(R"({
        "_id": {"$oid": "5f0000000000000000000001"}, "name": "pump", "uid": "U1",
        "model": {"$oid": "5f0000000000000000000002"},
        "parent": [{"$oid": "5f0000000000000000000003"}], "department": [],
        "device": {"driver": "modbus", "tags": [{"id": "t1", "rules": {"a": "text ok"},
                   "mapping": {"m": 1}, "logic": {"k": {"$numberLong": "5"}}}],
                   "commands": [{"id": "c", "name": "n"}],
                   "settings": {"interval": {"$numberInt": "3"}}},
        "custom": {"intervalTime": {"$numberLong": "60"}, "YPMC": "y"},
        "models": [{"_id": {"$oid": "5f0000000000000000000002"}, "name": "m",
                    "relations": {"child": [{"$oid": "5f0000000000000000000004"}]}}],
        "child": [{"$oid": "5f0000000000000000000004"}], "hasChild": true,
        "warning": {"rules": [{"id": "r", "interval": "1m", "delay": 2.5,
                               "extraTags": [{"id": "x", "name": "y"}]}]},
        "offlined": true, "createTime": {"$date": {"$numberLong": "1600000000000"}},
        "timeoutTime": "t", "status": "on", "type": "device"})");
    records::NodeMongo node;
    auto err = records::FromBSON(d.doc, node);
    ASSERT_FALSE(err) << err->text();
    EXPECT_EQ(node.ID, Oid("5f0000000000000000000001"));
    EXPECT_EQ(node.Model, Oid("5f0000000000000000000002"));
    EXPECT_EQ(node.Parent, std::vector{Oid("5f0000000000000000000003")});
    // Document rules accept any kind of value; the plain record fails on text in the same place.
    EXPECT_EQ(node.Device.Tags.at(0).Rules.at("a"), "text ok");
    // The 64-bit integer arrives as a plain number, even inside a part without a fixed shape.
    EXPECT_EQ(node.Device.Tags.at(0).Logic.at("k"), 5);
    EXPECT_EQ(node.Device.Tags.at(0).Mapping.at("m"), 1);
    // A BSON integer is accepted although the field also takes fractions, as the 2.5 of the model
    // fixture shows.
    EXPECT_EQ(node.Device.Settings.Interval, 3);
    EXPECT_EQ(node.Custom.IntervalTime, 60);
    EXPECT_EQ(node.Models.at(0).Relations.Child, std::vector{Oid("5f0000000000000000000004")});
    EXPECT_TRUE(node.HasChild);
    EXPECT_TRUE(node.Offined);
    // A rule's interval is text in a document but a number in the plain record.
    EXPECT_EQ(node.Warning.RuleMongo.at(0).Interval, "1m");
    EXPECT_EQ(node.Warning.RuleMongo.at(0).Delay, 2.5);
    EXPECT_EQ(node.Warning.RuleMongo.at(0).ExtraTags.at(0).ID, "x");
    // A date is not turned into a number: it stays an object in extended JSON form, with its
    // milliseconds as text.
    EXPECT_EQ(node.CreateTime, (Json{{"$date", {{"$numberLong", "1600000000000"}}}}));
    EXPECT_EQ(node.TimeoutTime, "t");
}

TEST(MongoRecords, OtherVariantsFromDocuments) {
    BsonDoc user(R"({"_id": {"$oid": "5f0000000000000000000001"},
        "department": [{"$oid": "5f0000000000000000000002"}], "roles": [],
        "timeoutTimeUse": {"$numberInt": "4"}, "adminAccess": true})");
    records::UserMongo u;
    // Absent keys, such as name and phone here, are no error.
    ASSERT_FALSE(records::FromBSON(user.doc, u));
    EXPECT_EQ(u.Department, std::vector{Oid("5f0000000000000000000002")});
    // A 32-bit integer is given here, and the round trip further down gives a 64-bit one: both
    // widths are accepted.
    EXPECT_EQ(u.TimeoutTimeUse, 4);

    BsonDoc setting(R"({"_id": {"$oid": "5f0000000000000000000001"}, "name": "s",
        "warning": {"warnTag": true}, "email": {"port": 25}, "wechat": {},
        "propTag": "p", "onlineCheck": true, "dingtalk": {"agentid": "a"}, "sms": {"x": 1}})");
    records::SettingMongo s;
    // The sms member has no field to go to and is skipped without an error.
    ASSERT_FALSE(records::FromBSON(setting.doc, s));
    EXPECT_EQ(s.WarningMongo.at("warnTag"), true);
    EXPECT_EQ(s.EmailMongo.at("port"), 25);
    EXPECT_EQ(s.DingtalkMongo.at("agentid"), "a");

    BsonDoc handler(R"({"_id": {"$oid": "5f0000000000000000000001"},
        "event": {"$oid": "5f0000000000000000000009"}, "settings": {"a": [1]}, "type": "mail"})");
    records::EventHandlerMongo h;
    ASSERT_FALSE(records::FromBSON(handler.doc, h));
    EXPECT_EQ(h.Event, Oid("5f0000000000000000000009"));
}

namespace {

// An object id in extended JSON.
Json OidDocument(int n) {
    // Room for 24 digits and the closing null character.
    char hex[25];
    // The prefix has 22 digits and n adds two, so n must lie between 0 and 255: 10 gives an id
    // ending in 0a. At 256 the third digit would be cut off, giving the same id as 16.
    std::snprintf(hex, sizeof hex, "5f00000000000000000000%02x", n);
    return Json{{"$oid", hex}};
}

// A JSON fixture as a document: its "id" as the object id `id` under "_id",
// and the members of `changes` set.
Json AsDocument(Json fixture, int id, const Json& changes = Json::object()) {
    // The encoded record has its id only under _id, so a leftover id key would break the
    // comparison. The fixture is a copy, and the caller's value stays as it was.
    fixture.erase("id");
    fixture["_id"] = OidDocument(id);
    // Members are replaced whole, not merged: new relations drop the old child and parent lists.
    // This comes last so that a change wins over the fixture.
    fixture.update(changes);
    return fixture;
}

// The model fixture as a document: object ids, and a data point's mapping,
// its rules and a rule's numbers as values of any kind.
Json ModelDocument() {
    Json model =
        AsDocument(ModelFixture(), 1,
                   {{"relations", {{"child", {OidDocument(2)}}, {"parent", {OidDocument(3)}}}}});
    // Pointers are used so that the loop edits the lists inside model and not copies of them.
    for (auto* tags : {&model["computed"]["tags"], &model["device"]["tags"]}) {
        for (auto& tag : *tags) {
            // The plain tag has no mapping key, so it is added here and not in the shared tag
            // text.
            tag["mapping"] = {{"m", 1}};
            tag["rules"] = {{"high", "any value"}};
        }
    }
    // A reference into model, so the assignments below change the document itself. They put text
    // and an object where the fixture has the numbers 1.5 and 0.5.
    auto& rule = model["warning"]["rules"][0];
    rule["interval"] = "1m";
    rule["deadZone"] = {{"low", 0.5}};
    return model;
}

// Decodes the document with every key of the record, and checks that
// encoding the record gives the document back.
template <typename T>
void DocumentRoundTrip(const Json& document) {
    // Going through text lets the extended JSON wrappers be read as BSON types, so an $oid object
    // becomes a real object id.
    BsonDoc d(document.dump());
    T record;
    auto err = records::FromBSON(d.doc, record);
    ASSERT_FALSE(err) << err->text();
    // The expected side comes from the BSON and not from the document argument, because wrappers
    // do not survive the conversion: a $numberLong of 4 comes back as the number 4. The record
    // name tells which variant failed.
    EXPECT_EQ(Json(record), records::BsonToJson(d.doc)) << T::kName;
}

}  // namespace

TEST(MongoRecords, EveryVariantRoundTripsWithEveryKey) {
    // Built once and used twice: on its own, and embedded whole in the node's models list. It
    // carries id 1, the id that the node's model member refers to.
    const Json model = ModelDocument();
    DocumentRoundTrip<records::ModelMongo>(model);
    // Device, computed and warning come from the converted model, because the versions in the node
    // fixture lack the mapping key and the changed rule values. A number in connectTime and a date
    // in createTime show that these fields are not limited to text.
    DocumentRoundTrip<records::NodeMongo>(
        AsDocument(NodeFixture(), 4,
                   {{"model", OidDocument(1)},
                    {"parent", {OidDocument(5)}},
                    {"department", {OidDocument(6), OidDocument(7)}},
                    {"device", model["device"]},
                    {"models", Json::array({model})},
                    {"child", {OidDocument(8)}},
                    {"hasChild", true},
                    {"computed", model["computed"]},
                    {"warning", model["warning"]},
                    {"connectTime", 5},
                    {"createTime", {{"$date", {{"$numberLong", "1600000000000"}}}}}}));
    DocumentRoundTrip<records::EventMongo>(AsDocument(EventFixture(), 9));
    DocumentRoundTrip<records::EventHandlerMongo>(
        AsDocument(EventHandlerFixture(), 10, {{"event", OidDocument(9)}}));
    DocumentRoundTrip<records::RoleMongo>(
        AsDocument(RoleFixture(), 11, {{"users", {OidDocument(12)}}}));
    Json setting = AsDocument(SettingFixture(), 13,
                              {{"warning", {{"warnTag", true}}},
                               {"email", {{"port", 25}}},
                               {"wechat", {{"appid", "a"}}},
                               {"dingtalk", {{"agentid", "a"}}}});
    setting.erase("sms");  // documents have no SMS part
    DocumentRoundTrip<records::SettingMongo>(setting);
    DocumentRoundTrip<records::SystemVariableMongo>(AsDocument(SystemVariableFixture(), 14));
    DocumentRoundTrip<records::UserMongo>(AsDocument(UserFixture(), 15,
                                                     {{"department", {OidDocument(6)}},
                                                      {"roles", {OidDocument(11)}},
                                                      {"timeoutTimeUse", {{"$numberLong", "4"}}}}));
}

TEST(MongoRecords, TextWhereAnObjectIdBelongsFails) {
    // These are the digits of a valid id, but as text. Only a BSON object id is accepted, both for
    // the record's own id and, below, for list elements.
    BsonDoc d(R"({"_id": "5f0000000000000000000001"})");
    records::RoleMongo role;
    EXPECT_TRUE(records::FromBSON(d.doc, role));
    BsonDoc users(R"({"users": ["u1"]})");
    EXPECT_TRUE(records::FromBSON(users.doc, role));
}

TEST(Bson, KindsConvertToJson) {
    BsonDoc d(R"({"d": 1.5, "i": {"$numberInt": "-2"}, "l": {"$numberLong": "9000000000"},
        "s": "x", "b": false, "n": null, "a": [1, {"k": "v"}],
        "bin": {"$binary": {"base64": "AQI=", "subType": "80"}},
        "dec": {"$numberDecimal": "1.10"}})");
    Json j = records::BsonToJson(d.doc);
    EXPECT_EQ(j["d"], 1.5);
    EXPECT_EQ(j["i"], -2);
    // Too large for 32 bits, so the value has to be carried at full 64-bit width.
    EXPECT_EQ(j["l"], 9000000000);
    EXPECT_EQ(j["a"], (Json{1, {{"k", "v"}}}));
    EXPECT_EQ(j["n"], nullptr);
    // This has to stop the test, because get_binary throws on a value of another kind.
    ASSERT_TRUE(j["bin"].is_binary());
    // The subtype is written in hex in extended JSON, so the text 80 means 0x80, which is 128.
    EXPECT_EQ(j["bin"].get_binary().subtype(), 0x80);
    // A decimal keeps its wrapper and its digits as text: as a JSON number, 1.10 would lose its
    // last zero.
    EXPECT_EQ(j["dec"], (Json{{"$numberDecimal", "1.10"}}));
}
