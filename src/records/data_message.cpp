#include "records/data_message.h"

#include <simdjson.h>
#include <strings.h>

#include <cmath>
#include <optional>

#include "base/json/parse_json.h"

namespace rowferry::records {

Status FromJSON(const Json& j, DataMessage& out) {
    return FieldReader(j, "DataMessage")("modelId", out.ModelID)("nodeId", out.NodeID)(
               "fields", out.Fields)("uid", out.Uid)("time", out.Time)("inputMap", out.InputMap)
        .status();
}

Json ToJSON(const DataMessage& m) {
    return Json{{"modelId", m.ModelID}, {"nodeId", m.NodeID}, {"fields", m.Fields},
                {"uid", m.Uid},         {"time", m.Time},     {"inputMap", m.InputMap}};
}

namespace {

namespace dom = simdjson::dom;

// Longer texts go to the tree decoder, so that no thread keeps a large buffer.
constexpr size_t kDirectBytes = 1u << 20;

// Reads `v` into `out` (or only checks it when `out` is null) as the tree
// decoder reads it; `depth` is the nesting of the container that holds `v`.
// Numbers take the tree decoder's kinds: a whole number an unsigned integer
// when it is not negative, a signed one when it is, anything else a double.
// False for anything the tree decoder must judge (a whole number beyond 64
// bits, "-0", which the parser reads as a double).
bool ReadValue(dom::element v, Json* out, size_t depth) {
    switch (v.type()) {
        case dom::element_type::OBJECT: {
            if (depth + 1 > base::json::kMaxJsonDepth) return false;
            if (out) *out = Json::object();
            for (auto [key, item] : dom::object(v)) {
                if (!ReadValue(item, out ? &(*out)[std::string(key)] : nullptr, depth + 1)) {
                    return false;
                }
            }
            return true;
        }
        case dom::element_type::ARRAY: {
            if (depth + 1 > base::json::kMaxJsonDepth) return false;
            if (out) *out = Json::array();
            for (dom::element item : dom::array(v)) {
                if (!ReadValue(item, out ? &out->emplace_back() : nullptr, depth + 1)) {
                    return false;
                }
            }
            return true;
        }
        case dom::element_type::STRING:
            if (out) *out = std::string(std::string_view(v));
            return true;
        case dom::element_type::INT64: {
            const int64_t n = int64_t(v);
            if (out) *out = n < 0 ? Json(n) : Json(static_cast<uint64_t>(n));
            return true;
        }
        case dom::element_type::UINT64:
            if (out) *out = uint64_t(v);
            return true;
        case dom::element_type::DOUBLE: {
            const double d = double(v);
            if (d == 0 && std::signbit(d)) return false;
            if (out) *out = d;
            return true;
        }
        case dom::element_type::BOOL:
            if (out) *out = bool(v);
            return true;
        case dom::element_type::NULL_VALUE:
            if (out) *out = nullptr;
            return true;
    }
    return false;
}

// The member that a field reads, chosen as FindKey chooses it: the exact key,
// else the smallest key equal to it but for letter case; of one key repeated,
// the last.
struct Pick {
    std::string_view name;
    int rank = 0;  // 0 none, 1 equal but for case, 2 exact
    std::string key;
    Json value;

    // True when the member `key` now stands for this field.
    bool Takes(std::string_view k) {
        if (k == name) {
            rank = 2;
            return true;
        }
        if (rank == 2 || k.size() != name.size() ||
            strncasecmp(k.data(), name.data(), k.size()) != 0) {
            return false;
        }
        if (rank == 1 && k > key) return false;
        rank = 1;
        key.assign(k);
        return true;
    }
};

// The direct pass; nullopt when the text must go to the tree decoder.
std::optional<Status> DecodeDirect(std::string_view text, DataMessage& out) {
    thread_local dom::parser parser;
    thread_local std::string buffer;
    buffer.reserve(text.size() + simdjson::SIMDJSON_PADDING);
    buffer.assign(text);
    dom::element doc;
    if (parser.parse(buffer.data(), buffer.size(), false).get(doc)) return std::nullopt;
    if (doc.type() != dom::element_type::OBJECT) return std::nullopt;
    Pick picks[] = {{"modelId", 0, {}, {}}, {"nodeId", 0, {}, {}}, {"fields", 0, {}, {}},
                    {"uid", 0, {}, {}},     {"time", 0, {}, {}},   {"inputMap", 0, {}, {}}};
    for (auto [key, v] : dom::object(doc)) {
        Json* into = nullptr;
        for (auto& p : picks) {
            if (p.Takes(key)) into = &p.value;
        }
        if (into) *into = Json();
        if (!ReadValue(v, into, 1)) return std::nullopt;
    }

    // Every member read must be of its field's kind before `out` is written,
    // so that the tree decoder finds `out` as it was.
    const Pick &modelId = picks[0], &nodeId = picks[1], &fields = picks[2], &uid = picks[3],
               &time = picks[4], &inputMap = picks[5];
    auto given = [](const Pick& p) { return p.rank != 0 && !p.value.is_null(); };
    for (const Pick* p : {&modelId, &nodeId, &uid}) {
        if (given(*p) && !p->value.is_string()) return std::nullopt;
    }
    for (const Pick* p : {&fields, &inputMap}) {
        if (given(*p) && !p->value.is_object()) return std::nullopt;
    }
    int64_t millis = 0;
    if (given(time) && DecodeValue(time.value, millis, "DataMessage.time")) return std::nullopt;

    auto string = [&](Pick& p, std::string& field) {
        if (given(p)) field = std::move(p.value.get_ref<std::string&>());
    };
    auto map = [&](Pick& p, std::map<std::string, Json>& field) {
        if (!given(p)) return;
        for (auto& [k, v] : p.value.items()) field[k] = std::move(v);
    };
    string(picks[0], out.ModelID);
    string(picks[1], out.NodeID);
    map(picks[2], out.Fields);
    string(picks[3], out.Uid);
    if (given(time)) out.Time = millis;
    map(picks[5], out.InputMap);
    return Status{};
}

}  // namespace

Status DecodeDataMessage(std::string_view text, DataMessage& out) {
    if (text.size() <= kDirectBytes) {
        if (auto done = DecodeDirect(text, out)) return *done;
    }
    return DecodeText(text, out);
}

}  // namespace rowferry::records
