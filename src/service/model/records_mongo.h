/*
 * Holds document-store records as plain structs, each with a static Fields template that names its
 * members to a visitor and a defaulted equality. The visitor gets a key and a reference to the
 * member and must return something that takes the next pair, so one list of pairs drives whatever
 * the visitor does. The structs are built from the leaves up: tags and rules first, then the
 * computed, device and warning groups, then ModelMongo and NodeMongo, which embed them. A type has
 * to stand above the records that hold it by value.
 */
#pragma once
// The document-store variants of the platform's records, decoded from documents
// of the platform's document store. A field's document key is its JSON key,
// except an `ID` that holds an object id: it stands under "_id". Object ids are
// kept as object ids; "any" values and documents as decoded (bson.h).

#include <cstdint>
#include <string>
#include <vector>

#include "service/model/decode.h"
#include "service/model/records.h"

namespace rowferry::service::model {

// A tag inside a computed or device group. Its ID is text and so is read under "id", unlike the
// object ids of ModelMongo or NodeMongo.
struct TagMongo {
    static constexpr const char* kName = "TagMongo";
    std::string ID;
    std::string DataType;
    std::string Type;
    // Json rather than a fixed type: the value may be a number, text or another kind, so a reader
    // has to check the kind before converting.
    Json Value;
    std::string Name;
    std::string Policy;
    std::string GroupName;
    std::string Unit;
    Object Logic;
    std::string FormulaLogic;
    std::string StatsMethod;
    std::string StatsTag;
    std::string StatsInterval;
    Object Mapping;
    Object Rules;
    std::string IntervalType;
    Json Interval;
    Object StartTime;
    Json StatsVal;

    // S is deduced from the record passed in, so the same list works for a mutable record being
    // filled and for a const one being read.
    template <typename V, typename S>
    static void Fields(V& v, S& s) {
        // The keys must match the stored spelling exactly; "groupname" is lower case throughout
        // while its neighbours are camel case. A member left out of this chain still takes part in
        // equality but is not shown to the visitor.
        v("id", s.ID)("dataType", s.DataType)("type", s.Type)("value", s.Value)("name", s.Name)(
            "policy", s.Policy)("groupname", s.GroupName)("unit", s.Unit)("logic", s.Logic)(
            "formulaLogic", s.FormulaLogic)("statsMethod", s.StatsMethod)("statsTag", s.StatsTag)(
            "statsInterval", s.StatsInterval)("mapping", s.Mapping)("rules", s.Rules)(
            "intervalType", s.IntervalType)("interval", s.Interval)("startTime", s.StartTime)(
            "statsVal", s.StatsVal);
    }
    // Compares the members in their order of declaration, so a new member joins the comparison by
    // itself, whereas Fields has to be extended by hand.
    bool operator==(const TagMongo&) const = default;
};

struct ComputedMongo {
    static constexpr const char* kName = "ComputedMongo";
    // A bool without an initializer would be indeterminate in a default-initialized record, so a
    // default is given here.
    bool Auto = false;
    std::vector<TagMongo> Tags;
    std::vector<ExtraTag> ExtraTags;

    template <typename V, typename S>
    static void Fields(V& v, S& s) {
        v("auto", s.Auto)("tags", s.Tags)("extraTags", s.ExtraTags);
    }
    bool operator==(const ComputedMongo&) const = default;
};

struct DeviceMongo {
    static constexpr const char* kName = "DeviceMongo";
    std::string Driver;
    std::vector<TagMongo> Tags;
    std::vector<Command> Commands;
    // Qualified because the member has the name of its own type; an unqualified Settings would
    // change its meaning inside the struct.
    model::Settings Settings;

    template <typename V, typename S>
    static void Fields(V& v, S& s) {
        v("driver", s.Driver)("tags", s.Tags)("commands", s.Commands)("settings", s.Settings);
    }
    bool operator==(const DeviceMongo&) const = default;
};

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

// A rule as embedded in WarningMongo. Interval, Delay and DeadZone stay Json, so no number type is
// settled here.
struct RuleMongo {
    static constexpr const char* kName = "RuleMongo";
    std::string ID;
    std::string Level;
    std::string Type;
    std::string Description;
    Object Logic;
    std::string FormulaLogic;
    Json Interval;
    bool Disable = false;
    bool Handle = false;
    bool Alert = false;
    std::vector<ExtraTagForRuleMongo> ExtraTags;
    Json Delay;
    Json DeadZone;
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
    bool operator==(const RuleMongo&) const = default;
};

struct WarningMongo {
    static constexpr const char* kName = "WarningMongo";
    bool RestrainWarning = false;
    // The member hides the type of the same name inside this struct, hence model::RuleMongo; its
    // key is "rules", not the member's name.
    std::vector<model::RuleMongo> RuleMongo;

    template <typename V, typename S>
    static void Fields(V& v, S& s) {
        v("restrainWarning", s.RestrainWarning)("rules", s.RuleMongo);
    }
    bool operator==(const WarningMongo&) const = default;
};

struct RelationsMongo {
    static constexpr const char* kName = "RelationsMongo";
    std::vector<ObjectID> Child;
    std::vector<ObjectID> Parent;

    template <typename V, typename S>
    static void Fields(V& v, S& s) {
        v("child", s.Child)("parent", s.Parent);
    }
    bool operator==(const RelationsMongo&) const = default;
};

struct ModelMongo {
    static constexpr const char* kName = "ModelMongo";
    // Starts from value-initialized bytes given explicitly, so the starting value does not depend
    // on what ObjectID's default constructor does.
    ObjectID ID{ObjectID::Bytes{}};
    std::string Name;
    ComputedMongo Computed;
    DeviceMongo Device;
    WarningMongo Warning;
    RelationsMongo Relations;

    template <typename V, typename S>
    static void Fields(V& v, S& s) {
        v("_id", s.ID)("name", s.Name)("computed", s.Computed)("device", s.Device)(
            "warning", s.Warning)("relations", s.Relations);
    }
    bool operator==(const ModelMongo&) const = default;
};

// Has the same Device, Computed and Warning groups as ModelMongo, held here directly as well as
// inside each element of Models, so the two sets can differ.
struct NodeMongo {
    static constexpr const char* kName = "NodeMongo";
    ObjectID ID{ObjectID::Bytes{}};
    std::string Name;
    std::string Uid;
    // One object id, while Models below holds whole embedded model records; the two are filled
    // from the separate keys "model" and "models".
    ObjectID Model{ObjectID::Bytes{}};
    std::vector<ObjectID> Parent;
    std::vector<ObjectID> Department;
    DeviceMongo Device;
    model::Custom Custom;
    std::vector<ModelMongo> Models;
    std::vector<ObjectID> Child;
    bool HasChild = false;
    ComputedMongo Computed;
    WarningMongo Warning;
    bool Offined = false;  // key "offlined"
    // The three times are kept as Json, so the form in which they were decoded survives and has to
    // be interpreted by the reader.
    Json TimeoutTime;
    Json ConnectTime;
    Json CreateTime;
    std::string Status;
    std::string Type;

    template <typename V, typename S>
    static void Fields(V& v, S& s) {
        v("_id", s.ID)("name", s.Name)("uid", s.Uid)("model", s.Model)("parent", s.Parent)(
            "department", s.Department)("device", s.Device)("custom", s.Custom)("models", s.Models)(
            "child", s.Child)("hasChild", s.HasChild)("computed", s.Computed)("warning", s.Warning)(
            "offlined", s.Offined)("timeoutTime", s.TimeoutTime)("connectTime", s.ConnectTime)(
            "createTime", s.CreateTime)("status", s.Status)("type", s.Type);
    }
    bool operator==(const NodeMongo&) const = default;
};

struct EventMongo {
    static constexpr const char* kName = "EventMongo";
    ObjectID ID{ObjectID::Bytes{}};
    std::string Name;
    std::string Owner;
    Object Settings;
    std::string Type;
    // Elements are held as decoded, whatever their kind, whereas EventHandlerMongo is a record of
    // its own that points back through its Event id.
    std::vector<Json> Handlers;
    bool Invalid = false;

    template <typename V, typename S>
    static void Fields(V& v, S& s) {
        v("_id", s.ID)("name", s.Name)("owner", s.Owner)("settings", s.Settings)("type", s.Type)(
            "handlers", s.Handlers)("invalid", s.Invalid);
    }
    bool operator==(const EventMongo&) const = default;
};

struct EventHandlerMongo {
    static constexpr const char* kName = "EventHandlerMongo";
    ObjectID ID{ObjectID::Bytes{}};
    std::string HandlerName;
    ObjectID Event{ObjectID::Bytes{}};
    Object Settings;
    std::string Type;

    template <typename V, typename S>
    static void Fields(V& v, S& s) {
        v("_id", s.ID)("handlerName", s.HandlerName)("event", s.Event)("settings", s.Settings)(
            "type", s.Type);
    }
    bool operator==(const EventHandlerMongo&) const = default;
};

struct RoleMongo {
    static constexpr const char* kName = "RoleMongo";
    ObjectID ID{ObjectID::Bytes{}};
    std::string Name;
    std::vector<ObjectID> Users;
    std::vector<std::string> Permission;
    std::string Description;

    template <typename V, typename S>
    static void Fields(V& v, S& s) {
        v("_id", s.ID)("name", s.Name)("users", s.Users)("permission", s.Permission)("description",
                                                                                     s.Description);
    }
    bool operator==(const RoleMongo&) const = default;
};

struct SettingMongo {
    static constexpr const char* kName = "SettingMongo";
    ObjectID ID{ObjectID::Bytes{}};
    std::string Name;
    // A free-form document, not the WarningMongo struct above, whose name this member hides within
    // the struct. The four members ending in Mongo drop that ending in their keys, so this one is
    // read under "warning".
    Object WarningMongo;
    Object EmailMongo;
    Object WechatMongo;
    std::string PropTag;
    bool OnlineCheck = false;
    Object DingtalkMongo;

    template <typename V, typename S>
    static void Fields(V& v, S& s) {
        v("_id", s.ID)("name", s.Name)("warning", s.WarningMongo)("email", s.EmailMongo)(
            "wechat", s.WechatMongo)("propTag", s.PropTag)("onlineCheck", s.OnlineCheck)(
            "dingtalk", s.DingtalkMongo);
    }
    bool operator==(const SettingMongo&) const = default;
};

struct SystemVariableMongo {
    static constexpr const char* kName = "SystemVariableMongo";
    ObjectID ID{ObjectID::Bytes{}};
    std::string Name;
    std::string Uid;
    Json Value;

    template <typename V, typename S>
    static void Fields(V& v, S& s) {
        v("_id", s.ID)("name", s.Name)("uid", s.Uid)("value", s.Value);
    }
    bool operator==(const SystemVariableMongo&) const = default;
};

struct UserMongo {
    static constexpr const char* kName = "UserMongo";
    ObjectID ID{ObjectID::Bytes{}};
    std::string Name;
    std::vector<ObjectID> Department;
    std::vector<ObjectID> Roles;
    std::string OpenID;
    std::string Phone;
    Json TimeoutTimeUse;
    bool AdminAccess = false;

    template <typename V, typename S>
    static void Fields(V& v, S& s) {
        v("_id", s.ID)("name", s.Name)("department", s.Department)("roles", s.Roles)(
            "openid", s.OpenID)("phone", s.Phone)("timeoutTimeUse", s.TimeoutTimeUse)(
            "adminAccess", s.AdminAccess);
    }
    bool operator==(const UserMongo&) const = default;
};

}  // namespace rowferry::service::model
