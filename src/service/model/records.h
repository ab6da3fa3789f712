/*
 * Describes each record once for both directions: Fields passes a visitor the pairs of JSON key
 * and member, chained as v("id", s.ID)("name", s.Name), so one list can serve reading and writing,
 * and s may be const. A member left out of Fields is not carried to or from JSON, though a
 * defaulted operator== still compares it. Keys are literal text and may differ from the member
 * names. Types are defined before those that hold them, from tags up to nodes and settings, with
 * the cache documents last.
 */
#pragma once
// The platform's records as the kit holds them: models, nodes (assets), their
// data points, events, event handlers, users, roles, the system setting and
// system variables. They decode from JSON (decode.h rules) and encode every
// field, empty ones included; "any" values are kept as decoded JSON.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "service/model/decode.h"

namespace rowferry::service::model {

struct ExtraTag {
    // The type's name as text, which the language gives no portable way to obtain; rename both
    // together.
    static constexpr const char* kName = "ExtraTag";
    std::string Key;
    std::string Value;

    template <typename V, typename S>
    static void Fields(V& v, S& s) {
        v("key", s.Key)("value", s.Value);
    }
    bool operator==(const ExtraTag&) const = default;
};

// One data point.
struct Tag {
    static constexpr const char* kName = "Tag";
    std::string ID;
    std::string DataType;
    std::string Type;
    // Json, as are Interval and StatsVal, because the type of the value is not fixed: a number in
    // one tag may be text in another.
    Json Value;
    std::string Name;
    std::string Policy;
    std::string GroupName;
    std::string Unit;
    // An Object, as is StartTime: its inner keys are not described here.
    Object Logic;
    std::string FormulaLogic;
    std::string StatsMethod;
    std::string StatsTag;
    std::string StatsInterval;
    std::map<std::string, double> Rules;
    std::string IntervalType;
    Json Interval;
    Object StartTime;
    Json StatsVal;

    template <typename V, typename S>
    static void Fields(V& v, S& s) {
        // GroupName goes under "groupname", without the inner capital that dataType and
        // formulaLogic have.
        v("id", s.ID)("dataType", s.DataType)("type", s.Type)("value", s.Value)("name", s.Name)(
            "policy", s.Policy)("groupname", s.GroupName)("unit", s.Unit)("logic", s.Logic)(
            "formulaLogic", s.FormulaLogic)("statsMethod", s.StatsMethod)("statsTag", s.StatsTag)(
            "statsInterval", s.StatsInterval)("rules", s.Rules)("intervalType", s.IntervalType)(
            "interval", s.Interval)("startTime", s.StartTime)("statsVal", s.StatsVal);
    }
    bool operator==(const Tag&) const = default;
};

struct Computed {
    static constexpr const char* kName = "Computed";
    // Given a value here because a plain bool would hold nothing definite in a record declared
    // without braces.
    bool Auto = false;
    std::vector<Tag> Tags;
    std::vector<ExtraTag> ExtraTags;

    template <typename V, typename S>
    static void Fields(V& v, S& s) {
        v("auto", s.Auto)("tags", s.Tags)("extraTags", s.ExtraTags);
    }
    bool operator==(const Computed&) const = default;
};

// Has room for the id and the name alone, so other keys of a command are lost when it is decoded
// and encoded again.
struct Command {
    static constexpr const char* kName = "Command";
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
    // Floating point, so a fraction such as 0.5 is kept; no unit is fixed here.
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
    static constexpr const char* kName = "Settings";
    double Interval = 0;
    // The model:: is needed: with a member called Network, the bare type name would change its
    // meaning inside the class, which compilers may reject. The other members named after their
    // types are qualified for the same reason.
    model::Network Network;

    template <typename V, typename S>
    static void Fields(V& v, S& s) {
        // Two intervals lie at different depths: with Interval 5 and Network.Interval 2, the
        // object has interval 5 and its network object has interval 2.
        v("interval", s.Interval)("network", s.Network);
    }
    bool operator==(const Settings&) const = default;
};

struct Device {
    static constexpr const char* kName = "Device";
    std::string Driver;
    // Order counts in operator==: the same tags in another order make an unequal device.
    std::vector<Tag> Tags;
    std::vector<Command> Commands;
    model::Settings Settings;

    template <typename V, typename S>
    static void Fields(V& v, S& s) {
        v("driver", s.Driver)("tags", s.Tags)("commands", s.Commands)("settings", s.Settings);
    }
    bool operator==(const Device&) const = default;
};

// Holds an id and a name, while ExtraTag holds a key and a value; the two are not interchangeable,
// though both fill a list with the key extraTags.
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

struct Rule {
    static constexpr const char* kName = "Rule";
    std::string ID;
    std::string Level;
    std::string Type;
    std::string Description;
    Object Logic;
    // Carried beside the Logic object as text; nothing here demands that just one of the two be
    // filled.
    std::string FormulaLogic;
    // Interval, Delay and DeadZone start at 0, so a record built without one of them looks the
    // same as one with an explicit 0.
    double Interval = 0;
    bool Disable = false;
    bool Handle = false;
    bool Alert = false;
    std::vector<ExtraTagForRule> ExtraTags;
    double Delay = 0;
    double DeadZone = 0;
    // Independent of OnceBeforeRecover here: both, one or neither may be true, and code that
    // applies a rule has to settle the combination.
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
    bool operator==(const Rule&) const = default;
};

struct Warning {
    static constexpr const char* kName = "Warning";
    bool RestrainWarning = false;
    // Singular member, plural key: the list travels as "rules".
    std::vector<model::Rule> Rule;

    template <typename V, typename S>
    static void Fields(V& v, S& s) {
        v("restrainWarning", s.RestrainWarning)("rules", s.Rule);
    }
    bool operator==(const Warning&) const = default;
};

struct Relations {
    static constexpr const char* kName = "Relations";
    // Both directions are stored, and nothing here keeps them in step: a change to one record's
    // children may need the matching change to another's parents.
    std::vector<std::string> Child;
    std::vector<std::string> Parent;

    template <typename V, typename S>
    static void Fields(V& v, S& s) {
        v("child", s.Child)("parent", s.Parent);
    }
    bool operator==(const Relations&) const = default;
};

// A type of asset.
struct Model {
    static constexpr const char* kName = "Model";
    std::string ID;
    std::string Name;
    model::Computed Computed;
    model::Device Device;
    model::Warning Warning;
    model::Relations Relations;

    template <typename V, typename S>
    static void Fields(V& v, S& s) {
        v("id", s.ID)("name", s.Name)("computed", s.Computed)("device", s.Device)(
            "warning", s.Warning)("relations", s.Relations);
    }
    bool operator==(const Model&) const = default;
};

struct Custom {
    static constexpr const char* kName = "Custom";
    // An integer, unlike the floating-point intervals of Rule and Settings.
    int64_t IntervalTime = 0;
    std::string YPMC;

    template <typename V, typename S>
    static void Fields(V& v, S& s) {
        // YPMC keeps its capitals in the JSON, unlike the other keys.
        v("intervalTime", s.IntervalTime)("YPMC", s.YPMC);
    }
    bool operator==(const Custom&) const = default;
};

// One asset.
struct Node {
    static constexpr const char* kName = "Node";
    std::string ID;
    std::string Uid;
    std::string Name;
    // Text, not an embedded Model record; inside this struct the member hides the type of that
    // name.
    std::string Model;
    // Computed, Device and Warning have the same types as in Model, so a node can carry its own
    // tags, device settings and rules. How they combine with the model's is not decided here.
    model::Computed Computed;
    model::Device Device;
    std::vector<std::string> Department;
    // Parent and Child stand directly in a node, while Model wraps its two lists in Relations.
    std::vector<std::string> Parent;
    std::vector<std::string> Child;
    model::Warning Warning;
    bool Offined = false;  // key "offlined"
    // The three times are kept as text and their format is not checked here, so parse them before
    // comparing moments.
    std::string TimeoutTime;
    std::string ConnectTime;
    std::string CreateTime;
    std::string Status;
    std::string Type;
    model::Custom Custom;

    template <typename V, typename S>
    static void Fields(V& v, S& s) {
        v("id", s.ID)("uid", s.Uid)("name", s.Name)("model", s.Model)("computed", s.Computed)(
            "device", s.Device)("department", s.Department)("parent", s.Parent)("child", s.Child)(
            "warning", s.Warning)("offlined", s.Offined)("timeoutTime", s.TimeoutTime)(
            "connectTime", s.ConnectTime)("createTime", s.CreateTime)("status", s.Status)(
            "type", s.Type)("custom", s.Custom);
    }
    bool operator==(const Node&) const = default;
};

struct Event {
    static constexpr const char* kName = "Event";
    std::string ID;
    std::string Name;
    std::string Owner;
    // An open Object, not the Settings struct of a device.
    Object Settings;
    std::string Type;
    // Handlers stay raw JSON here and are not decoded as EventHandler records.
    std::vector<Json> Handlers;
    bool Invalid = false;

    template <typename V, typename S>
    static void Fields(V& v, S& s) {
        v("id", s.ID)("name", s.Name)("owner", s.Owner)("settings", s.Settings)("type", s.Type)(
            "handlers", s.Handlers)("invalid", s.Invalid);
    }
    bool operator==(const Event&) const = default;
};

struct EventHandler {
    static constexpr const char* kName = "EventHandler";
    std::string ID;
    std::string HandlerName;
    // Text, although a type Event exists: the event itself is not embedded.
    std::string Event;
    Object Settings;
    std::string Type;

    template <typename V, typename S>
    static void Fields(V& v, S& s) {
        v("id", s.ID)("handlerName", s.HandlerName)("event", s.Event)("settings", s.Settings)(
            "type", s.Type);
    }
    bool operator==(const EventHandler&) const = default;
};

struct User {
    static constexpr const char* kName = "User";
    std::string ID;
    std::string Name;
    std::vector<std::string> Department;
    std::vector<std::string> Roles;
    std::string OpenID;
    std::string Phone;
    std::string TimeoutTimeUse;
    bool AdminAccess = false;

    template <typename V, typename S>
    static void Fields(V& v, S& s) {
        v("id", s.ID)("name", s.Name)("department", s.Department)("roles", s.Roles)(
            "openid", s.OpenID)("phone", s.Phone)("timeoutTimeUse", s.TimeoutTimeUse)(
            "adminAccess", s.AdminAccess);
    }
    bool operator==(const User&) const = default;
};

struct Role {
    static constexpr const char* kName = "Role";
    std::string ID;
    std::string Name;
    // A role lists users and a user lists roles; nothing here keeps the two sides equal.
    std::vector<std::string> Users;
    std::vector<std::string> Permission;
    std::string Description;

    template <typename V, typename S>
    static void Fields(V& v, S& s) {
        v("id", s.ID)("name", s.Name)("users", s.Users)("permission", s.Permission)("description",
                                                                                    s.Description);
    }
    bool operator==(const Role&) const = default;
};

struct WarningKind {
    static constexpr const char* kName = "WarningKind";
    std::string ID;
    std::string Name;
    // Rule has flags with the same keys, alert and handle; neither pair overrides the other here.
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
    std::vector<model::WarningKind> WarningKind;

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
    int64_t Port = 0;
    std::string From;
    std::vector<std::string> To;
    // Fields lists it like the other members, so an encoded Email or Setting contains the password
    // as plain text; keep that text out of logs as well.
    std::string Password;

    template <typename V, typename S>
    static void Fields(V& v, S& s) {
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
        // Key case varies between services: "appid" here and "agentid" in Dingtalk, but "appKey"
        // there.
        v("appid", s.AppID)("secret", s.Secret);
    }
    bool operator==(const Wechat&) const = default;
};

struct Dingtalk {
    static constexpr const char* kName = "Dingtalk";
    std::string AgentID;
    std::string AppKey;
    std::string AppSecret;

    template <typename V, typename S>
    static void Fields(V& v, S& s) {
        v("agentid", s.AgentID)("appKey", s.AppKey)("appSecret", s.AppSecret);
    }
    bool operator==(const Dingtalk&) const = default;
};

// Has the members of Dingtalk less AgentID, but is a type of its own, so one cannot be assigned to
// the other by mistake.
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
    // A WarningSetting, not the Warning held by models and nodes, though the key is the same.
    WarningSetting Warning;
    model::Email Email;
    model::Wechat Wechat;
    std::string PropTag;
    bool OnlineCheck = false;
    model::Dingtalk Dingtalk;
    model::Sms Sms;

    template <typename V, typename S>
    static void Fields(V& v, S& s) {
        v("id", s.ID)("name", s.Name)("warning", s.Warning)("email", s.Email)("wechat", s.Wechat)(
            "propTag", s.PropTag)("onlineCheck", s.OnlineCheck)("dingtalk", s.Dingtalk)("sms",
                                                                                        s.Sms);
    }
    bool operator==(const Setting&) const = default;
};

struct SystemVariable {
    static constexpr const char* kName = "SystemVariable";
    std::string ID;
    std::string Name;
    std::string Uid;
    // Any JSON value, kept with its type, so a number is not turned into text.
    Json Value;

    template <typename V, typename S>
    static void Fields(V& v, S& s) {
        v("id", s.ID)("name", s.Name)("uid", s.Uid)("value", s.Value);
    }
    bool operator==(const SystemVariable&) const = default;
};

// The cache documents of the key-value store.

struct Cache {
    static constexpr const char* kName = "Cache";
    // Typed records, where CacheM holds the same two lists as raw objects under the same keys. The
    // raw form also keeps keys that the records have no member for.
    std::vector<model::Model> Model;
    std::vector<model::Node> Node;

    template <typename V, typename S>
    static void Fields(V& v, S& s) {
        v("model", s.Model)("node", s.Node);
    }
};

struct CacheM {
    static constexpr const char* kName = "CacheM";
    std::vector<Object> Model;
    std::vector<Object> Node;

    template <typename V, typename S>
    static void Fields(V& v, S& s) {
        v("model", s.Model)("node", s.Node);
    }
};

struct EventCache {
    static constexpr const char* kName = "EventCache";
    std::vector<model::Event> Event;

    template <typename V, typename S>
    static void Fields(V& v, S& s) {
        v("event", s.Event);
    }
};

struct EventHandlerCache {
    static constexpr const char* kName = "EventHandlerCache";
    std::vector<model::EventHandler> EventHandler;

    template <typename V, typename S>
    static void Fields(V& v, S& s) {
        v("eventHandler", s.EventHandler);
    }
};

struct DeptCacheM {
    static constexpr const char* kName = "DeptCacheM";
    std::vector<Object> Dept;

    template <typename V, typename S>
    static void Fields(V& v, S& s) {
        v("dept", s.Dept);
    }
};

struct UserCacheM {
    static constexpr const char* kName = "UserCacheM";
    std::vector<Object> User;
    // A second form of the user list: "user" holds raw objects and "userStruct" typed records.
    // Nothing here derives one from the other, so a writer has to fill both.
    std::vector<model::User> UserStruct;

    template <typename V, typename S>
    static void Fields(V& v, S& s) {
        v("user", s.User)("userStruct", s.UserStruct);
    }
};

struct SettingCache {
    static constexpr const char* kName = "SettingCache";
    // A single record, not a list.
    model::Setting Setting;

    template <typename V, typename S>
    static void Fields(V& v, S& s) {
        v("setting", s.Setting);
    }
};

struct RoleCache {
    static constexpr const char* kName = "RoleCache";
    std::vector<Object> RoleMap;
    // Mind the keys: here the plain "role" holds the typed records and "roleMap" the raw objects,
    // the reverse of UserCacheM, where "user" holds the raw ones.
    std::vector<model::Role> Role;

    template <typename V, typename S>
    static void Fields(V& v, S& s) {
        v("roleMap", s.RoleMap)("role", s.Role);
    }
};

struct SystemVariableCache {
    static constexpr const char* kName = "SystemVariableCache";
    std::vector<Object> SystemVariableMap;
    std::vector<model::SystemVariable> SystemVariable;

    template <typename V, typename S>
    static void Fields(V& v, S& s) {
        // Follows RoleCache: the plain key holds the typed records.
        v("systemVariableMap", s.SystemVariableMap)("systemVariable", s.SystemVariable);
    }
};

struct OfflineStatusCache {
    static constexpr const char* kName = "OfflineStatusCache";
    // One object rather than a list; its inner keys are not fixed here.
    Object OfflineStatus;

    template <typename V, typename S>
    static void Fields(V& v, S& s) {
        v("offlineStatus", s.OfflineStatus);
    }
};

}  // namespace rowferry::service::model
