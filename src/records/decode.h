#pragma once
// JSON decoding of records with the platform's rules: a member is found by its
// exact key first, then without regard to letter case; a missing member or null
// leaves the field as it is; a value of the wrong kind fails the whole decode
// with a message that names the field. Keys a record does not define are ignored.
//
// A record type T decodes through a free function found by argument-dependent
// lookup:  Status FromJSON(const nlohmann::json& j, T& out);
// which usually reads its fields with a FieldReader. A record that lists its
// fields once, in a static member template
//   template <typename V, typename Self> static void Fields(V& v, Self& self);
// calling v("key", self.Field) per field, and names itself in kName, gets
// FromJSON and JSON encoding (every field, empty ones included) from that list.

#include <cmath>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/json/parse_json.h"
#include "base/result.h"
#include "records/object_id.h"

namespace rowferry::records {

using Json = nlohmann::json;
// A JSON object as decoded: text keys to any values.
using Object = std::map<std::string, Json>;

// The member of `obj` named `key`: exact match first, then case-insensitive.
// Null when `obj` is not an object or has no such member.
const Json* FindKey(const Json& obj, std::string_view key);

// Name of a JSON value's kind as messages print it: "string", "number", ...
std::string KindName(const Json& v);

Status KindError(const std::string& field, const Json& v, const char* want);

inline Status DecodeValue(const Json& v, std::string& out, const std::string& field) {
    if (!v.is_string()) return KindError(field, v, "string");
    out = v.get<std::string>();
    return std::nullopt;
}

inline Status DecodeValue(const Json& v, bool& out, const std::string& field) {
    if (!v.is_boolean()) return KindError(field, v, "bool");
    out = v.get<bool>();
    return std::nullopt;
}

inline Status DecodeValue(const Json& v, double& out, const std::string& field) {
    if (!v.is_number()) return KindError(field, v, "float64");
    out = v.get<double>();
    return std::nullopt;
}

template <typename T>
requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) Status
    DecodeValue(const Json& v, T& out, const std::string& field) {
    if (v.is_number_integer()) {
        out = v.get<T>();
        return std::nullopt;
    }
    if (v.is_number_float()) {
        double d = v.get<double>();
        if (std::floor(d) == d && std::fabs(d) < 9.2e18) {
            out = static_cast<T>(d);
            return std::nullopt;
        }
    }
    return KindError(field, v, "int");
}

inline Status DecodeValue(const Json& v, Json& out, const std::string&) {
    out = v;
    return std::nullopt;
}

// An object id: a binary value of the object-id subtype (documents read from
// the document store hold them so).
inline Status DecodeValue(const Json& v, ObjectID& out, const std::string& field) {
    auto id = ObjectID::FromJSON(v);
    if (!id) return KindError(field, v, "ObjectID");
    out = *id;
    return std::nullopt;
}

inline Status DecodeValue(const Json& v, std::vector<ObjectID>& out, const std::string& field) {
    if (!v.is_array()) return KindError(field, v, "array");
    std::vector<ObjectID> items;
    items.reserve(v.size());
    for (size_t i = 0; i < v.size(); ++i) {
        items.emplace_back();
        if (v[i].is_null()) continue;
        if (auto err = DecodeValue(v[i], items.back(), field + "[" + std::to_string(i) + "]")) {
            return err;
        }
    }
    out = std::move(items);
    return std::nullopt;
}

template <typename T>
Status DecodeValue(const Json& v, T& out, const std::string& field) requires requires(T& t) {
    { FromJSON(v, t) } -> std::same_as<Status>;
}
{
    if (!v.is_object()) return KindError(field, v, "object");
    return FromJSON(v, out);
}

// Declared ahead so that lists and maps of each other find one another.
template <typename T>
Status DecodeValue(const Json& v, std::vector<T>& out, const std::string& field);
template <typename T>
Status DecodeValue(const Json& v, std::map<std::string, T>& out, const std::string& field);

template <typename T>
Status DecodeValue(const Json& v, std::map<std::string, T>& out, const std::string& field);

template <typename T>
Status DecodeValue(const Json& v, std::vector<T>& out, const std::string& field) {
    if (!v.is_array()) return KindError(field, v, "array");
    std::vector<T> items(v.size());
    for (size_t i = 0; i < v.size(); ++i) {
        if (v[i].is_null()) continue;
        if (auto err = DecodeValue(v[i], items[i], field + "[" + std::to_string(i) + "]")) {
            return err;
        }
    }
    out = std::move(items);
    return std::nullopt;
}

template <typename T>
Status DecodeValue(const Json& v, std::map<std::string, T>& out, const std::string& field) {
    if (!v.is_object()) return KindError(field, v, "object");
    for (auto& [k, item] : v.items()) {
        T value{};
        if (!item.is_null()) {
            if (auto err = DecodeValue(item, value, field + "." + k)) return err;
        }
        out[k] = std::move(value);
    }
    return std::nullopt;
}

// A field that one form of a record does not have (records.h): it is neither
// read nor written.
struct Absent {
    bool operator==(const Absent&) const = default;
};

// Reads the fields of one record; the first failure is kept and later reads
// are skipped.
class FieldReader {
  public:
    FieldReader(const Json& obj, std::string record) : obj_(obj), record_(std::move(record)) {}

    template <typename T>
    FieldReader& operator()(std::string_view key, T& out) {
        if (status_) return *this;
        const Json* v = FindKey(obj_, key);
        if (v == nullptr || v->is_null()) return *this;
        status_ = DecodeValue(*v, out, record_ + "." + std::string(key));
        return *this;
    }
    FieldReader& operator()(std::string_view, Absent&) { return *this; }

    Status status() const { return status_; }

  private:
    const Json& obj_;
    std::string record_;
    Status status_;
};

// Writes the fields of one record into a JSON object.
class FieldWriter {
  public:
    template <typename T>
    FieldWriter& operator()(std::string_view key, const T& value) {
        obj_[std::string(key)] = value;
        return *this;
    }
    FieldWriter& operator()(std::string_view, const Absent&) { return *this; }

    Json take() { return std::move(obj_); }

  private:
    Json obj_ = Json::object();
};

template <typename T>
concept Record = requires(FieldReader& r, T& t) {
    T::Fields(r, t);
    { T::kName } -> std::convertible_to<const char*>;
};

template <Record T>
Status FromJSON(const Json& j, T& out) {
    FieldReader reader(j, T::kName);
    T::Fields(reader, out);
    return reader.status();
}

template <Record T>
void to_json(Json& j, const T& in) {
    FieldWriter writer;
    T::Fields(writer, in);
    j = writer.take();
}

// Parses `text` within the limits of ParseJson and decodes it into `out`.
template <typename T>
Status DecodeText(std::string_view text, T& out) {
    auto j = base::json::ParseJson(text);
    if (!j) return j.error();
    if (j->is_null()) return std::nullopt;
    return DecodeValue(*j, out, "");
}

}  // namespace rowferry::records
