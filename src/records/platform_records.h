/*
 * Each record lists its members once in Fields, and that list drives both directions: the Record
 * concept in decode.h accepts a type with Fields and kName, FromJSON runs the list with a
 * FieldReader and to_json runs it with a FieldWriter. The form parameter is handed down to the
 * nested templates, so a model or node has data points, rules and identifiers of its own form. The
 * cache documents at the end gather lists of these records or of plain objects. Missing and null
 * members are skipped, so decoding into a record already filled keeps its old values for them.
 */
#pragma once
// The platform's records as the kit holds them: models, nodes (assets), their
// data points, events, event handlers, users, roles, the system setting and
// system variables. They decode from JSON (decode.h rules) and encode every
// field, empty ones included; "any" values are kept as decoded JSON.
//
// Most records come in two forms: as JSON (the cache documents of the
// key-value store, the platform's answers) and as documents of the platform's
// document store (the "Mongo" variants, decoded through bson.h). Such a record
// is described once, as a template over its form (JsonForm, DocumentForm), and
// each form is an alias of it: Node is BasicNode<JsonForm>, NodeMongo is
// BasicNode<DocumentForm>. A field's document key is its JSON key, except an
// `ID` that holds an object id: it stands under "_id".

#include <cstdint>
#include <map>
#include <string>
#include <type_traits>
#include <vector>

#include "records/decode.h"

namespace rowferry::records {

// The JSON form of a record.
struct JsonForm {
    // Read at compile time by ByForm and by the kName of the form templates.
    static constexpr bool kDocument = false;
    // The key of a record's own identifier.
    static constexpr const char* kIdKey = "id";
    // An identifier of a record.
    using Id = std::string;
    // A number, which documents may hold in any form.
    using Number = double;
    using Numbers = std::map<std::string, double>;
    // A point in time, which documents may hold in any form.
    using Time = std::string;
    // A field that only documents have.
    template <typename T>
    using DocumentOnly = Absent;
};

// The document-store form of a record.
struct DocumentForm {
    // Makes ByForm pick its second type and kName the "Mongo" spelling, so that error messages
    // tell which form failed.
    static constexpr bool kDocument = true;
    // Only a three-character key matches, since FindKey compares lengths: "id" does not. A
    // document already passed through ConvertKeyID has its object id under "id" and would leave
    // the identifier of a fresh record at zero bytes.
    static constexpr const char* kIdKey = "_id";
    using Id = ObjectID;
    using Number = Json;
    using Numbers = Object;
    using Time = Json;
    // The field has its real type here; JsonForm gives Absent instead, for which FieldReader and
    // FieldWriter have overloads that do nothing.
    template <typename T>
    using DocumentOnly = T;
};

// The type `InJson` in the JSON form and `InDocument` in the document form, for
// the records whose two forms differ in more than their field types.
template <typename Form, typename InJson, typename InDocument>
using ByForm = std::conditional_t<Form::kDocument, InDocument, InJson>;

struct ExtraTag {
    static constexpr const char* kName = "ExtraTag";
    std::string Key;
    std::string Value;

    // S is deduced as const when FieldWriter runs the list and as non-const when FieldReader does,
    // so one body serves both. A member added to the struct but not to this list takes part in the
    // comparison, yet is neither read nor written.
    template <typename V, typename S>
    static void Fields(V& v, S& s) {
        // A value given as the number 3 fails with "cannot decode number 3 into field
        // ExtraTag.value of type string".
        v("key", s.Key)("value", s.Value);
    }
    bool operator==(const ExtraTag&) const = default;
};

// One data point. Its identifier is text in both forms.
template <typename F>
struct BasicTag {
    static constexpr const char* kName = F::kDocument ? "TagMongo" : "Tag";
    std::string ID;
    std::string DataType;
    std::string Type;
    // Keeps JSON of whatever kind arrived. In a fresh record a missing member and a null both
    // leave it null, and it is written as null.
    Json Value;
    std::string Name;
    std::string Policy;
    // Written as "groupname"; the case-insensitive lookup also reads "groupName".
    std::string GroupName;
    std::string Unit;
    // Must be a JSON object. Decoding adds its members to the map, so keys already there and
    // absent from the new text stay.
    Object Logic;
    std::string FormulaLogic;
    std::string StatsMethod;
    std::string StatsTag;
    std::string StatsInterval;
    // An empty Absent in the JSON form, which the attribute lets share storage with other members;
    // an ordinary map in the document form.
    [[no_unique_address]] typename F::template DocumentOnly<Object> Mapping;
    // The JSON form takes only numbers as values, with null read as 0; the document form keeps
    // whatever kind is stored.
    typename F::Numbers Rules;
    std::string IntervalType;
    // Kept as JSON so that text and numbers are both accepted, unlike the interval of a rule in
    // the JSON form, which must be a number.
    Json Interval;
    // A start time given as text fails the whole record, since the field takes only an object.
    Object StartTime;
    Json StatsVal;

    template <typename V, typename S>
    static void Fields(V& v, S& s) {
        // The order of the list decides which of two wrong members is reported, because
        // FieldReader stops at the first. It does not affect the output, whose keys are sorted.
        v("id", s.ID)("dataType", s.DataType)("type", s.Type)("value", s.Value)("name", s.Name)(
            "policy", s.Policy)("groupname", s.GroupName)("unit", s.Unit)("logic", s.Logic)(
            "formulaLogic", s.FormulaLogic)("statsMethod", s.StatsMethod)("statsTag", s.StatsTag)(
            "statsInterval", s.StatsInterval)("mapping", s.Mapping)("rules", s.Rules)(
            "intervalType", s.IntervalType)("interval", s.Interval)("startTime", s.StartTime)(
            "statsVal", s.StatsVal);
    }
    bool operator==(const BasicTag&) const = default;
};
using Tag = BasicTag<JsonForm>;
using TagMongo = BasicTag<DocumentForm>;

template <typename F>
struct BasicComputed {
    static constexpr const char* kName = F::kDocument ? "ComputedMongo" : "Computed";
    bool Auto = false;
    // Decoded into a new list that replaces this one only on success. A null entry becomes a
    // default data point instead of being dropped, so a list of null and one object still has two
    // entries.
    std::vector<BasicTag<F>> Tags;
    std::vector<ExtraTag> ExtraTags;

    template <typename V, typename S>
    static void Fields(V& v, S& s) {
        v("auto", s.Auto)("tags", s.Tags)("extraTags", s.ExtraTags);
    }
    bool operator==(const BasicComputed&) const = default;
};
using Computed = BasicComputed<JsonForm>;
using ComputedMongo = BasicComputed<DocumentForm>;

struct Command {
    static constexpr const char* kName = "Command";
    // Text only: an identifier sent as the number 7 fails, with Command.id in the message.
    std::string ID;
    std::string Name;

    template <typename V, typename S>
    static void Fields(V& v, S& s) {
        v("id", s.ID)("name", s.Name);
    }
    bool operator==(const Command&) const = default;
};

struct Network {
    static constexpr const char* kName = "Network";
    // In a fresh record a missing timeout reads as 0 and is written as 0, so after a round trip
    // the two cannot be told apart.
    double Timeout = 0;
    double Interval = 0;

    template <typename V, typename S>
    static void Fields(V& v, S& s) {
        v("timeout", s.Timeout)("interval", s.Interval);
    }
    bool operator==(const Network&) const = default;
};

// Settings of a device.
struct Settings {
    // GatewaySettings reports its errors under the same label. For an interval the end of the
    // message tells them apart: "of type float64" here, "of type int" there.
    static constexpr const char* kName = "Settings";
    double Interval = 0;
    // Qualified because the member takes the type's own name; the language does not let a plain
    // Network mean both within one struct.
    records::Network Network;

    template <typename V, typename S>
    static void Fields(V& v, S& s) {
        v("interval", s.Interval)("network", s.Network);
    }
    bool operator==(const Settings&) const = default;
};

template <typename F>
struct BasicDevice {
    static constexpr const char* kName = F::kDocument ? "DeviceMongo" : "Device";
    std::string Driver;
    // Follows the form of the device, so a DeviceMongo holds TagMongo entries.
    std::vector<BasicTag<F>> Tags;
    std::vector<Command> Commands;
    records::Settings Settings;

    template <typename V, typename S>
    static void Fields(V& v, S& s) {
        v("driver", s.Driver)("tags", s.Tags)("commands", s.Commands)("settings", s.Settings);
    }
    bool operator==(const BasicDevice&) const = default;
};
using Device = BasicDevice<JsonForm>;
using DeviceMongo = BasicDevice<DocumentForm>;

// The two forms name the identifier differently.
struct ExtraTagForRule {
    static constexpr const char* kName = "ExtraTagForRule";
    std::string Id;
    std::string Name;

    template <typename V, typename S>
    static void Fields(V& v, S& s) {
        v("id", s.Id)("name", s.Name);
    }
    bool operator==(const ExtraTagForRule&) const = default;
};

// Reads and writes the same keys as ExtraTagForRule; only the C++ member name and the error label
// differ.
struct ExtraTagForRuleMongo {
    static constexpr const char* kName = "ExtraTagForRuleMongo";
    std::string ID;
    std::string Name;

    template <typename V, typename S>
    static void Fields(V& v, S& s) {
        v("id", s.ID)("name", s.Name);
    }
    bool operator==(const ExtraTagForRuleMongo&) const = default;
};

template <typename F>
struct BasicRule {
    static constexpr const char* kName = F::kDocument ? "RuleMongo" : "Rule";
    std::string ID;
    std::string Level;
    std::string Type;
    std::string Description;
    Object Logic;
    std::string FormulaLogic;
    // The braces give 0 in the JSON form and null in the document form, and an unset value is
    // encoded that way.
    typename F::Number Interval{};
    bool Disable = false;
    bool Handle = false;
    bool Alert = false;
    // Chosen through ByForm because the two entry types are separate structs, not aliases of one
    // template.
    std::vector<ByForm<F, ExtraTagForRule, ExtraTagForRuleMongo>> ExtraTags;
    typename F::Number Delay{};
    typename F::Number DeadZone{};
    bool Once = false;
    bool OnceBeforeRecover = false;

    template <typename V, typename S>
    static void Fields(V& v, S& s) {
        v("id", s.ID)("level", s.Level)("type", s.Type)("description", s.Description)(
            "logic", s.Logic)("formulaLogic", s.FormulaLogic)("interval", s.Interval)(
            "disable", s.Disable)("handle", s.Handle)("alert", s.Alert)("extraTags", s.ExtraTags)(
            "delay", s.Delay)("deadZone", s.DeadZone)("once", s.Once)("onceBeforeRecover",
                                                                      s.OnceBeforeRecover);
    }
    bool operator==(const BasicRule&) const = default;
};
using Rule = BasicRule<JsonForm>;
using RuleMongo = BasicRule<DocumentForm>;

// The two forms name the rule list differently.
struct Warning {
    static constexpr const char* kName = "Warning";
    bool RestrainWarning = false;
    // Filled from "rules"; a member named "rule" is ignored, since the lookup disregards letter
    // case but not length.
    std::vector<records::Rule> Rule;

    template <typename V, typename S>
    static void Fields(V& v, S& s) {
        v("restrainWarning", s.RestrainWarning)("rules", s.Rule);
    }
    bool operator==(const Warning&) const = default;
};

struct WarningMongo {
    static constexpr const char* kName = "WarningMongo";
    bool RestrainWarning = false;
    // Stands under the same key as Warning's list, but code written for both forms cannot use one
    // member name: it is Rule there and RuleMongo here.
    std::vector<records::RuleMongo> RuleMongo;

    template <typename V, typename S>
    static void Fields(V& v, S& s) {
        v("restrainWarning", s.RestrainWarning)("rules", s.RuleMongo);
    }
    bool operator==(const WarningMongo&) const = default;
};

template <typename F>
struct BasicRelations {
    static constexpr const char* kName = F::kDocument ? "RelationsMongo" : "Relations";
    // In the document form the entries must be binary object ids: the same id as hexadecimal text
    // fails, with RelationsMongo.child[0] in the message for the first entry. A null entry becomes
    // the id of twelve zero bytes.
    std::vector<typename F::Id> Child;
    std::vector<typename F::Id> Parent;

    template <typename V, typename S>
    static void Fields(V& v, S& s) {
        v("child", s.Child)("parent", s.Parent);
    }
    bool operator==(const BasicRelations&) const = default;
};
using Relations = BasicRelations<JsonForm>;
using RelationsMongo = BasicRelations<DocumentForm>;

// A type of asset.
template <typename F>
struct BasicModel {
    static constexpr const char* kName = F::kDocument ? "ModelMongo" : "Model";
    // Unset, this is empty text in the JSON form and twelve zero bytes in the document form.
    typename F::Id ID{};
    std::string Name;
    BasicComputed<F> Computed;
    BasicDevice<F> Device;
    ByForm<F, records::Warning, records::WarningMongo> Warning;
    BasicRelations<F> Relations;

    template <typename V, typename S>
    static void Fields(V& v, S& s) {
        // F::kIdKey lets this one list serve both "id" and "_id". The data points and rules nested
        // below use a literal "id" in both forms.
        v(F::kIdKey, s.ID)("name", s.Name)("computed", s.Computed)("device", s.Device)(
            "warning", s.Warning)("relations", s.Relations);
    }
    bool operator==(const BasicModel&) const = default;
};
using Model = BasicModel<JsonForm>;
using ModelMongo = BasicModel<DocumentForm>;

struct Custom {
    static constexpr const char* kName = "Custom";
    // Takes whole numbers only: 30 and 30.0 are read as 30, while 30.5 fails.
    int64_t IntervalTime = 0;
    std::string YPMC;

    template <typename V, typename S>
    static void Fields(V& v, S& s) {
        v("intervalTime", s.IntervalTime)("YPMC", s.YPMC);
    }
    bool operator==(const Custom&) const = default;
};

// One asset.
template <typename F>
struct BasicNode {
    static constexpr const char* kName = F::kDocument ? "NodeMongo" : "Node";
    typename F::Id ID{};
    std::string Uid;
    std::string Name;
    // The identifier of the model, not the record itself; full model records appear only in
    // Models, in the document form.
    typename F::Id Model{};
    BasicComputed<F> Computed;
    BasicDevice<F> Device;
    std::vector<typename F::Id> Department;
    std::vector<typename F::Id> Parent;
    std::vector<typename F::Id> Child;
    [[no_unique_address]] typename F::template DocumentOnly<std::vector<BasicModel<F>>> Models;
    // The braces start the document form at false and are equally valid for Absent in the JSON
    // form.
    [[no_unique_address]] typename F::template DocumentOnly<bool> HasChild{};
    ByForm<F, records::Warning, records::WarningMongo> Warning;
    bool Offined = false;  // key "offlined"
    // The JSON form takes text only, so a time sent there as a number fails; the document form
    // keeps text, a number or other JSON as it came.
    typename F::Time TimeoutTime;
    typename F::Time ConnectTime;
    typename F::Time CreateTime;
    // Hides the result type Status inside this struct. The decode functions stand outside it and
    // are not affected.
    std::string Status;
    std::string Type;
    records::Custom Custom;

    template <typename V, typename S>
    static void Fields(V& v, S& s) {
        // "models" and "hasChild" stay in the list for both forms. In the JSON form those two
        // calls do nothing, so the members are ignored when read and left out when written.
        v(F::kIdKey, s.ID)("uid", s.Uid)("name", s.Name)("model", s.Model)("computed", s.Computed)(
            "device", s.Device)("department", s.Department)("parent", s.Parent)("child", s.Child)(
            "models", s.Models)("hasChild", s.HasChild)("warning", s.Warning)(
            "offlined", s.Offined)("timeoutTime", s.TimeoutTime)("connectTime", s.ConnectTime)(
            "createTime", s.CreateTime)("status", s.Status)("type", s.Type)("custom", s.Custom);
    }
    bool operator==(const BasicNode&) const = default;
};
using Node = BasicNode<JsonForm>;
using NodeMongo = BasicNode<DocumentForm>;

template <typename F>
struct BasicEvent {
    static constexpr const char* kName = F::kDocument ? "EventMongo" : "Event";
    typename F::Id ID{};
    std::string Name;
    std::string Owner;
    // A plain object, not the Settings struct of a device, so keys that no record defines are
    // kept.
    Object Settings;
    std::string Type;
    // Entries of whatever kind are kept, null included; only a value that is not an array fails.
    std::vector<Json> Handlers;
    bool Invalid = false;

    template <typename V, typename S>
    static void Fields(V& v, S& s) {
        v(F::kIdKey, s.ID)("name", s.Name)("owner", s.Owner)("settings", s.Settings)(
            "type", s.Type)("handlers", s.Handlers)("invalid", s.Invalid);
    }
    bool operator==(const BasicEvent&) const = default;
};
using Event = BasicEvent<JsonForm>;
using EventMongo = BasicEvent<DocumentForm>;

template <typename F>
struct BasicEventHandler {
    static constexpr const char* kName = F::kDocument ? "EventHandlerMongo" : "EventHandler";
    typename F::Id ID{};
    std::string HandlerName;
    // The identifier of an event, not an Event record: text in the JSON form, an object id in the
    // document form.
    typename F::Id Event{};
    Object Settings;
    std::string Type;

    template <typename V, typename S>
    static void Fields(V& v, S& s) {
        v(F::kIdKey, s.ID)("handlerName", s.HandlerName)("event", s.Event)("settings", s.Settings)(
            "type", s.Type);
    }
    bool operator==(const BasicEventHandler&) const = default;
};
using EventHandler = BasicEventHandler<JsonForm>;
using EventHandlerMongo = BasicEventHandler<DocumentForm>;

template <typename F>
struct BasicUser {
    static constexpr const char* kName = F::kDocument ? "UserMongo" : "User";
    typename F::Id ID{};
    std::string Name;
    std::vector<typename F::Id> Department;
    std::vector<typename F::Id> Roles;
    std::string OpenID;
    std::string Phone;
    typename F::Time TimeoutTimeUse;
    // A fresh record without this member has no admin access. The text "true" fails the decode and
    // is not taken as true.
    bool AdminAccess = false;

    template <typename V, typename S>
    static void Fields(V& v, S& s) {
        v(F::kIdKey, s.ID)("name", s.Name)("department", s.Department)("roles", s.Roles)(
            "openid", s.OpenID)("phone", s.Phone)("timeoutTimeUse", s.TimeoutTimeUse)(
            "adminAccess", s.AdminAccess);
    }
    bool operator==(const BasicUser&) const = default;
};
using User = BasicUser<JsonForm>;
using UserMongo = BasicUser<DocumentForm>;

template <typename F>
struct BasicRole {
    static constexpr const char* kName = F::kDocument ? "RoleMongo" : "Role";
    typename F::Id ID{};
    std::string Name;
    std::vector<typename F::Id> Users;
    // Plain text in both forms, unlike Users, whose entries are object ids in documents.
    std::vector<std::string> Permission;
    std::string Description;

    template <typename V, typename S>
    static void Fields(V& v, S& s) {
        v(F::kIdKey, s.ID)("name", s.Name)("users", s.Users)("permission", s.Permission)(
            "description", s.Description);
    }
    bool operator==(const BasicRole&) const = default;
};
using Role = BasicRole<JsonForm>;
using RoleMongo = BasicRole<DocumentForm>;

struct WarningKind {
    static constexpr const char* kName = "WarningKind";
    std::string ID;
    std::string Name;
    bool Alert = false;
    bool Handle = false;

    template <typename V, typename S>
    static void Fields(V& v, S& s) {
        v("id", s.ID)("name", s.Name)("alert", s.Alert)("handle", s.Handle);
    }
    bool operator==(const WarningKind&) const = default;
};

struct WarningSetting {
    static constexpr const char* kName = "WarningSetting";
    bool WarnTag = false;
    std::string Audio;
    // Written as "warningkind", while a "warningKind" member is still read.
    std::vector<records::WarningKind> WarningKind;

    template <typename V, typename S>
    static void Fields(V& v, S& s) {
        v("warnTag", s.WarnTag)("audio", s.Audio)("warningkind", s.WarningKind);
    }
    bool operator==(const WarningSetting&) const = default;
};

// Credentials of outside services: never logged or shown.
struct Email {
    static constexpr const char* kName = "Email";
    std::string Host;
    // A port sent as the text "25" fails the decode; the number 25 is needed.
    int64_t Port = 0;
    std::string From;
    std::vector<std::string> To;
    std::string Password;

    template <typename V, typename S>
    static void Fields(V& v, S& s) {
        // FieldWriter leaves no listed field out, so an encoded Email, and a Setting that contains
        // it, carries the password.
        v("host", s.Host)("port", s.Port)("from", s.From)("to", s.To)("password", s.Password);
    }
    bool operator==(const Email&) const = default;
};

struct Wechat {
    static constexpr const char* kName = "Wechat";
    std::string AppID;
    std::string Secret;

    template <typename V, typename S>
    static void Fields(V& v, S& s) {
        v("appid", s.AppID)("secret", s.Secret);
    }
    bool operator==(const Wechat&) const = default;
};

struct Dingtalk {
    static constexpr const char* kName = "Dingtalk";
    // Text only, so an agent id sent as a number fails the decode of the whole setting.
    std::string AgentID;
    std::string AppKey;
    std::string AppSecret;

    template <typename V, typename S>
    static void Fields(V& v, S& s) {
        v("agentid", s.AgentID)("appKey", s.AppKey)("appSecret", s.AppSecret);
    }
    bool operator==(const Dingtalk&) const = default;
};

struct Sms {
    static constexpr const char* kName = "Sms";
    std::string AppKey;
    std::string AppSecret;

    template <typename V, typename S>
    static void Fields(V& v, S& s) {
        v("appKey", s.AppKey)("appSecret", s.AppSecret);
    }
    bool operator==(const Sms&) const = default;
};

// The one system setting.
struct Setting {
    static constexpr const char* kName = "Setting";
    std::string ID;
    std::string Name;
    // A WarningSetting, not the Warning of models and nodes, which holds rules, although both
    // stand under the key "warning".
    WarningSetting Warning;
    records::Email Email;
    records::Wechat Wechat;
    std::string PropTag;
    bool OnlineCheck = false;
    records::Dingtalk Dingtalk;
    records::Sms Sms;

    template <typename V, typename S>
    static void Fields(V& v, S& s) {
        v("id", s.ID)("name", s.Name)("warning", s.Warning)("email", s.Email)("wechat", s.Wechat)(
            "propTag", s.PropTag)("onlineCheck", s.OnlineCheck)("dingtalk", s.Dingtalk)("sms",
                                                                                        s.Sms);
    }
    bool operator==(const Setting&) const = default;
};

// The system setting as a document: its parts stay documents, and it has no
// SMS part.
struct SettingMongo {
    static constexpr const char* kName = "SettingMongo";
    ObjectID ID;
    std::string Name;
    // Only that it is an object is checked: wrong kinds inside pass unnoticed, where the typed
    // WarningSetting would fail. A part missing from a fresh record is written as {}.
    Object WarningMongo;
    Object EmailMongo;
    Object WechatMongo;
    std::string PropTag;
    bool OnlineCheck = false;
    Object DingtalkMongo;

    template <typename V, typename S>
    static void Fields(V& v, S& s) {
        // The keys drop the "Mongo" of the member names and, apart from "_id", match those of
        // Setting. A "sms" member is ignored.
        v("_id", s.ID)("name", s.Name)("warning", s.WarningMongo)("email", s.EmailMongo)(
            "wechat", s.WechatMongo)("propTag", s.PropTag)("onlineCheck", s.OnlineCheck)(
            "dingtalk", s.DingtalkMongo);
    }
    bool operator==(const SettingMongo&) const = default;
};

template <typename F>
struct BasicSystemVariable {
    static constexpr const char* kName = F::kDocument ? "SystemVariableMongo" : "SystemVariable";
    typename F::Id ID{};
    std::string Name;
    std::string Uid;
    // Takes a value of whatever JSON kind, so users of it must check the kind before converting.
    Json Value;

    template <typename V, typename S>
    static void Fields(V& v, S& s) {
        v(F::kIdKey, s.ID)("name", s.Name)("uid", s.Uid)("value", s.Value);
    }
    bool operator==(const BasicSystemVariable&) const = default;
};
using SystemVariable = BasicSystemVariable<JsonForm>;
using SystemVariableMongo = BasicSystemVariable<DocumentForm>;

// The cache documents of the key-value store.

struct Cache {
    static constexpr const char* kName = "Cache";
    // One wrong member in one model fails the whole cache. "model" is read before "node", so Model
    // is already filled when "node" fails; use the result only when the returned status is empty.
    std::vector<records::Model> Model;
    std::vector<records::Node> Node;

    template <typename V, typename S>
    static void Fields(V& v, S& s) {
        v("model", s.Model)("node", s.Node);
    }
};

struct CacheM {
    static constexpr const char* kName = "CacheM";
    // Same keys as Cache, but the entries stay plain objects: members that Model does not define
    // are kept, and the kinds inside are not checked.
    std::vector<Object> Model;
    std::vector<Object> Node;

    template <typename V, typename S>
    static void Fields(V& v, S& s) {
        v("model", s.Model)("node", s.Node);
    }
};

struct EventCache {
    static constexpr const char* kName = "EventCache";
    // A missing "event" succeeds and leaves the list as it was, so success alone does not show
    // that the text held events.
    std::vector<records::Event> Event;

    template <typename V, typename S>
    static void Fields(V& v, S& s) {
        v("event", s.Event);
    }
};

struct EventHandlerCache {
    static constexpr const char* kName = "EventHandlerCache";
    // The key is matched without regard to case but written as "eventHandler".
    std::vector<records::EventHandler> EventHandler;

    template <typename V, typename S>
    static void Fields(V& v, S& s) {
        v("eventHandler", s.EventHandler);
    }
};

struct DeptCacheM {
    static constexpr const char* kName = "DeptCacheM";
    // An entry that is neither an object nor null fails the decode; a null becomes an empty
    // object.
    std::vector<Object> Dept;

    template <typename V, typename S>
    static void Fields(V& v, S& s) {
        v("dept", s.Dept);
    }
};

struct UserCacheM {
    static constexpr const char* kName = "UserCacheM";
    std::vector<Object> User;
    // Read from its own key, apart from User: filling one list does not fill the other, and
    // encoding writes both, an empty one as [].
    std::vector<records::User> UserStruct;

    template <typename V, typename S>
    static void Fields(V& v, S& s) {
        v("user", s.User)("userStruct", s.UserStruct);
    }
};

struct SettingCache {
    static constexpr const char* kName = "SettingCache";
    // A text without "setting" decodes successfully and leaves a fresh cache with a default
    // Setting.
    records::Setting Setting;

    template <typename V, typename S>
    static void Fields(V& v, S& s) {
        v("setting", s.Setting);
    }
};

struct RoleCache {
    static constexpr const char* kName = "RoleCache";
    std::vector<Object> RoleMap;
    // Typed records beside the plain objects of RoleMap; a wrong kind inside an entry fails here
    // but passes there.
    std::vector<records::Role> Role;

    template <typename V, typename S>
    static void Fields(V& v, S& s) {
        v("roleMap", s.RoleMap)("role", s.Role);
    }
};

struct SystemVariableCache {
    static constexpr const char* kName = "SystemVariableCache";
    std::vector<Object> SystemVariableMap;
    // As with roles, the typed list is separate from the plain one, so code that changes a
    // variable has to update both to keep them alike.
    std::vector<records::SystemVariable> SystemVariable;

    template <typename V, typename S>
    static void Fields(V& v, S& s) {
        v("systemVariableMap", s.SystemVariableMap)("systemVariable", s.SystemVariable);
    }
};

struct OfflineStatusCache {
    static constexpr const char* kName = "OfflineStatusCache";
    // Decoding adds to the map: a cache holding "a" that then reads {"offlineStatus": {"b": true}}
    // has both keys. Start from a fresh cache when old entries must go.
    Object OfflineStatus;

    template <typename V, typename S>
    static void Fields(V& v, S& s) {
        v("offlineStatus", s.OfflineStatus);
    }
};

}  // namespace rowferry::records
