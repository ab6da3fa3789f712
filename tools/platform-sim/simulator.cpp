/*
 * Answers platform calls from one in-memory JSON document. Handle logs the call, tries the canned
 * routes in order and then passes it to platform, which checks the token and picks a special
 * endpoint or a stored collection. Control reads and changes the same document and the log. Both
 * hold mu_ for their whole run, and the private methods take no lock themselves. Members of an
 * unexpected kind deeper in the document or in a query can throw, and the caller has to turn that
 * into a reply.
 */
#include "tools/platform-sim/simulator.h"

#include <string_view>
#include <vector>

#include "base/json/parse_json.h"

namespace rowferry::tools::platformsim {
namespace {

// Collections of the platform's records; extension tables ("core/ext/<name>") and
// any collection named in the fixture's "resources" are served the same way.
const std::vector<std::string> kCollections = {
    "event/event", "event/eventHandler", "core/model",      "core/node",       "core/setting",
    "core/table",  "core/user",          "warning/warning", "gateway/gateway", "core/log"};

std::string Dump(const Json& j) {
    // The replace handler swaps invalid UTF-8 for a replacement character. The default would
    // throw, and logged request bodies can hold arbitrary bytes.
    return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Reply JSONReply(int status, const Json& body) {
    Reply r;
    r.status = status;
    r.body = Dump(body);
    return r;
}

Reply TextReply(int status, std::string text) {
    Reply r;
    r.status = status;
    r.contentType = "text/plain; charset=utf-8";
    r.body = std::move(text);
    return r;
}

bool StartsWith(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

std::string TrimSlash(std::string_view path) {
    while (StartsWith(path, "/")) path.remove_prefix(1);
    return std::string(path);
}

// Empty parts are kept: "a/b/" gives "a", "b" and "", and an empty path gives one empty part, so
// the result has at least one element.
std::vector<std::string> Split(const std::string& path) {
    std::vector<std::string> out;
    size_t start = 0;
    while (true) {
        auto slash = path.find('/', start);
        // For the last part slash is npos, and the huge length that results is cut by substr to
        // what is left.
        out.push_back(path.substr(start, slash - start));
        if (slash == std::string::npos) return out;
        start = slash + 1;
    }
}

const std::string* Param(const Call& call, const std::string& name) {
    auto it = call.params.find(name);
    return it == call.params.end() ? nullptr : &it->second;
}

// Compares names without regard to case, because the map in Call is ordered by exact spelling and
// find would miss "authorization". Returns an empty string when the header is absent.
std::string Header(const Call& call, const std::string& name) {
    for (const auto& [k, v] : call.headers) {
        if (k.size() == name.size() &&
            std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) {
                return std::tolower(static_cast<unsigned char>(a)) ==
                       std::tolower(static_cast<unsigned char>(b));
            })) {
            return v;
        }
    }
    return "";
}

// A record matches when every member of the filter equals its member.
bool Matches(const Json& record, const Json& filter) {
    // A filter that is not an object, like an empty one, lets every record through.
    if (!filter.is_object()) return true;
    for (const auto& [key, value] : filter.items()) {
        if (!record.is_object() || !record.contains(key) || record[key] != value) return false;
    }
    return true;
}

Json Filter(const Json& list, const Json& filter) {
    Json out = Json::array();
    for (const auto& record : list) {
        if (Matches(record, filter)) out.push_back(record);
    }
    return out;
}

bool IdEquals(const Json& record, const std::string& id) {
    if (!record.is_object() || !record.contains("id")) return false;
    const Json& v = record["id"];
    // The id from a path is text, so a stored number is compared through its JSON form: 7 matches
    // "7".
    return v.is_string() ? v.get<std::string>() == id : v.dump() == id;
}

Json RecordOf(const Call& call) {
    Json params = Json::object();
    // A JSON object holds one value per name, so of a repeated parameter the log keeps the last
    // one; the query member still shows them all.
    for (const auto& [k, v] : call.params) params[k] = v;
    Json headers = Json::object();
    for (const auto& [k, v] : call.headers) headers[k] = v;
    return {{"method", call.method},  {"path", call.rawPath}, {"decodedPath", call.path},
            {"query", call.rawQuery}, {"params", params},     {"headers", headers},
            {"body", call.body}};
}

Reply RouteReply(const Json& route) {
    Reply r;
    r.status = route.value("status", 200);
    r.contentType = route.value("contentType", "application/json");
    if (route.contains("body")) {
        const Json& body = route["body"];
        // A string body is sent as it stands, which allows replies that are not JSON; any other
        // value is serialized.
        r.body = body.is_string() ? body.get<std::string>() : Dump(body);
    }
    if (route.contains("headers") && route["headers"].is_object()) {
        for (const auto& [k, v] : route["headers"].items()) {
            r.headers[k] = v.is_string() ? v.get<std::string>() : v.dump();
        }
    }
    r.delayMs = route.value("delayMs", int64_t{0});
    return r;
}

bool RouteMatches(const Json& route, const Call& call) {
    std::string method = route.value("method", "*");
    if (method != "*" && method != call.method) return false;
    std::string path = TrimSlash(route.value("path", ""));
    // Testing both forms lets a route be written decoded or percent-escaped. Leading slashes do
    // not count on either side.
    return path == TrimSlash(call.path) || path == TrimSlash(call.rawPath);
}

}  // namespace

Json ParseOrDiscard(std::string_view text) {
    auto parsed = base::json::ParseJson(text);
    // A discarded value differs from a parsed null, so callers can tell a syntax error from a
    // valid "null".
    return parsed ? std::move(*parsed) : Json(Json::value_t::discarded);
}

// Besides giving the starting values, this sets the list of top-level members and their kinds that
// apply enforces.
Json DefaultFixture() {
    return {{"appKey", ""},
            {"appSecret", ""},
            {"token",
             {{"prefix", "token-"}, {"expires", 36000000000000}, {"status", 200}, {"delayMs", 0}}},
            {"requireToken", false},
            {"resources", Json::object()},
            {"latest", Json::array()},
            {"query", {{"results", Json::array()}}},
            {"driverConfigs", Json::object()},
            {"routes", Json::array()}};
}

Simulator::Simulator(Json fixture) : fixture_(DefaultFixture()) {
    apply(fixture);
}

void Simulator::apply(const Json& patch) {
    // Merge patch rules apply: objects merge member by member, arrays are replaced whole and null
    // deletes a member.
    fixture_.merge_patch(patch);
    // A member deleted or given another kind falls back to its default.
    const Json defaults = DefaultFixture();
    // Later code indexes these members without checking that they exist, and the const access in
    // latest depends on it. Only the top level is restored: {"latest": null} ends as an empty
    // array, but a wrong kind inside "token" stays.
    for (const auto& [key, value] : defaults.items()) {
        if (!fixture_.contains(key) || fixture_[key].type() != value.type()) fixture_[key] = value;
    }
}

Reply Simulator::Control(const Call& call) {
    std::lock_guard guard(mu_);
    if (call.path == "/__fixture") {
        if (call.method == "GET") return JSONReply(200, fixture_);
        Json body = ParseOrDiscard(call.body);
        // Checked before the PUT reset below, so a bad body leaves the fixture as it was.
        if (!body.is_object()) return TextReply(400, "the fixture must be a JSON object");
        // PUT starts again from the defaults, whereas POST and PATCH merge into the current state.
        // Issued tokens, both counters and the request log survive all three.
        if (call.method == "PUT") fixture_ = DefaultFixture();
        if (call.method == "PUT" || call.method == "POST" || call.method == "PATCH") {
            apply(body);
            return JSONReply(200, fixture_);
        }
    } else if (call.path == "/__requests") {
        if (call.method == "GET") return JSONReply(200, requests_);
        if (call.method == "DELETE") {
            Json answer = {{"cleared", requests_.size()}};
            requests_ = Json::array();
            return JSONReply(200, answer);
        }
    } else {
        return TextReply(404, "not found");
    }
    return TextReply(405, "method not allowed");
}

Reply Simulator::Handle(const Call& call) {
    std::lock_guard guard(mu_);
    // Recorded before anything is decided, so calls that are refused or end in an exception are in
    // the log too.
    requests_.push_back(RecordOf(call));
    // The first matching route wins. Routes come before the token check and the built-in
    // endpoints, so a canned reply can override any of them, the token endpoint included.
    for (const auto& route : fixture_["routes"]) {
        if (RouteMatches(route, call)) return RouteReply(route);
    }
    return platform(call, TrimSlash(call.path));
}

// Order matters here: fixed endpoints come first, then extension tables, then the general
// collections, which would otherwise take the rest of a special path for a record id.
Reply Simulator::platform(const Call& call, const std::string& path) {
    // Handled before the token check, since a client has no token yet when it asks for one.
    if (path == "core/auth/token" && call.method == "GET") return token(call);
    // The whole header value is looked up, with no scheme word removed from it.
    if (fixture_.value("requireToken", false) && !issued_.contains(Header(call, "Authorization"))) {
        return TextReply(401, "token invalid");
    }
    if (path == "core/data/latest" && (call.method == "GET" || call.method == "POST")) {
        const std::string* text = call.method == "GET" ? Param(call, "query") : &call.body;
        // A GET without the parameter leaves null, which latest answers with all values.
        Json query = text == nullptr ? Json() : ParseOrDiscard(*text);
        if (query.is_discarded()) return TextReply(400, "invalid query");
        return latest(query);
    }
    if (path == "core/data/query" && (call.method == "GET" || call.method == "POST")) {
        // The stored result is returned whatever the query says.
        return JSONReply(200, fixture_["query"]);
    }
    auto seg = Split(path);
    if (seg.size() == 4 && seg[0] == "driver" && seg[1] == "driver" && seg[3] == "command" &&
        call.method == "POST") {
        return JSONReply(200, {{"id", seg[2]}});
    }
    if (seg.size() == 5 && seg[0] == "driver" && seg[1] == "driver" && seg[4] == "config" &&
        call.method == "GET") {
        const Json& configs = fixture_["driverConfigs"];
        // Configs are keyed by the two middle segments: driver/driver/a/b/config looks up "a/b".
        std::string key = seg[2] + "/" + seg[3];
        if (!configs.is_object() || !configs.contains(key)) {
            return TextReply(404, "driver config not found");
        }
        return JSONReply(200, configs[key]);
    }
    if (StartsWith(path, "gateway/gateway/type/") && call.method == "GET") {
        std::string type = path.substr(std::string_view("gateway/gateway/type/").size());
        return JSONReply(200, Filter(records("gateway/gateway"), {{"type", type}}));
    }
    if (StartsWith(path, "core/node/tag/") && call.method == "GET") {
        std::string id = path.substr(std::string_view("core/node/tag/").size());
        for (const auto& node : records("core/node")) {
            if (IdEquals(node, id)) return JSONReply(200, node.value("tags", Json::array()));
        }
        return TextReply(404, "not found");
    }
    // The table name is exactly three segments and need not exist beforehand: core/ext/t1/many
    // gives the collection core/ext/t1 and the rest "many".
    if (seg.size() >= 3 && seg[0] == "core" && seg[1] == "ext" && !seg[2].empty()) {
        std::string name = "core/ext/" + seg[2];
        return collection(call, name,
                          path.size() > name.size() ? path.substr(name.size() + 1) : "");
    }
    // The longest collection that the path names or lies below; the rest is an id.
    std::vector<std::string> names = kCollections;
    for (const auto& [name, list] : fixture_["resources"].items()) names.push_back(name);
    std::string best;
    for (const auto& name : names) {
        // The added slash keeps event/event from claiming event/eventHandler/7. If the fixture
        // also defines core/node/extra, the path core/node/extra/3 fits two names, and the longer
        // one wins with "3" as the id.
        if ((path == name || StartsWith(path, name + "/")) && name.size() > best.size()) {
            best = name;
        }
    }
    if (!best.empty()) {
        return collection(call, best,
                          path.size() > best.size() ? path.substr(best.size() + 1) : "");
    }
    return TextReply(404, "not found");
}

Reply Simulator::token(const Call& call) {
    // A missing parameter compares as an empty string.
    auto given = [&](const char* name) {
        const std::string* v = Param(call, name);
        return v == nullptr ? std::string() : *v;
    };
    if (given("appkey") != fixture_.value("appKey", "") ||
        given("appsecret") != fixture_.value("appSecret", "")) {
        return TextReply(401, "invalid appkey or appsecret");
    }
    const Json& settings = fixture_["token"];
    // The counter is raised first, so with the default prefix the first token is "token-1". It is
    // registered even when the fixture sets an error status for the reply.
    std::string token = settings.value("prefix", "token-") + std::to_string(++tokenCount_);
    issued_.insert(token);
    Reply r = JSONReply(settings.value("status", 200),
                        {{"token", token}, {"expires", settings.value("expires", int64_t{0})}});
    r.delayMs = settings.value("delayMs", int64_t{0});
    return r;
}

// Answers in the order of the query, with the first stored value that fits each item. Items
// without a match are left out, so the result can be shorter than the query and positions need not
// line up.
Reply Simulator::latest(const Json& query) const {
    const Json& values = fixture_["latest"];
    if (query.is_null()) return JSONReply(200, values);
    if (!query.is_array()) return TextReply(400, "invalid query");
    Json out = Json::array();
    for (const auto& item : query) {
        // An item without uid or tagId asks for an empty string there, not for any value.
        Json want = {{"uid", item.value("uid", "")}, {"tagId", item.value("tagId", "")}};
        for (const auto& value : values) {
            if (Matches(value, want)) {
                out.push_back(value);
                break;
            }
        }
    }
    return JSONReply(200, out);
}

// Creates the collection as an empty array on first use, so even a GET can add a name to the
// fixture. The reference points into fixture_ and must not be used after the lock is released or
// the fixture replaced.
Json& Simulator::records(const std::string& name) {
    Json& resources = fixture_["resources"];
    if (!resources.is_object()) resources = Json::object();
    Json& list = resources[name];
    if (!list.is_array()) list = Json::array();
    return list;
}

// An empty rest addresses the whole collection; otherwise rest is a record id, or "many" for a
// bulk insert into an extension table.
Reply Simulator::collection(const Call& call, const std::string& name, const std::string& rest) {
    Json& list = records(name);
    // Stays null for GET and DELETE, whose bodies are not read.
    Json body;
    if (call.method == "POST" || call.method == "PUT" || call.method == "PATCH") {
        body = ParseOrDiscard(call.body);
        if (body.is_discarded()) return TextReply(400, "invalid JSON body");
    }
    // Stores a record and returns it with its id. A bare value such as 5 becomes {"value": 5}, and
    // a missing id is filled from a counter shared by all collections, starting at "sim-1". An id
    // that is given is kept without a check for duplicates.
    auto add = [&](Json record) -> Json {
        if (!record.is_object()) record = {{"value", record}};
        if (!record.contains("id")) record["id"] = "sim-" + std::to_string(++idCount_);
        list.push_back(record);
        return record;
    };
    if (rest.empty()) {
        if (call.method == "GET") {
            const std::string* text = Param(call, "query");
            // Without a query the filter is empty and the full list comes back.
            Json query = text == nullptr ? Json::object() : ParseOrDiscard(*text);
            if (query.is_discarded()) return TextReply(400, "invalid query");
            return JSONReply(200, Filter(list, query.value("filter", Json::object())));
        }
        // An array posted here becomes one record under "value"; only "many" below stores its
        // elements one by one.
        if (call.method == "POST") return JSONReply(200, add(body));
        if (call.method == "DELETE") {
            Json answer = {{"deleted", list.size()}};
            list = Json::array();
            return JSONReply(200, answer);
        }
        return TextReply(405, "method not allowed");
    }
    // Tested before the id lookup, so for this method "many" is not an id in extension tables. In
    // other collections it is an ordinary id.
    if (rest == "many" && call.method == "POST" && StartsWith(name, "core/ext/")) {
        if (!body.is_array()) return TextReply(400, "a JSON array of rows is expected");
        Json added = Json::array();
        for (const auto& row : body) added.push_back(add(row));
        return JSONReply(200, added);
    }
    // Acts on the first record with the id and returns from inside the loop, so the erase below
    // cannot upset the index.
    for (size_t i = 0; i < list.size(); ++i) {
        if (!IdEquals(list[i], rest)) continue;
        Json& record = list[i];
        if (call.method == "GET") return JSONReply(200, record);
        if (call.method == "DELETE") {
            // Copied first, because erase ends the life of what record refers to.
            Json removed = record;
            list.erase(i);
            return JSONReply(200, removed);
        }
        if (!body.is_object()) return TextReply(400, "a JSON object is expected");
        if (call.method == "PATCH") {
            // A null member in the body removes that member, while PUT drops everything the body
            // does not name.
            record.merge_patch(body);
        } else if (call.method == "PUT") {
            record = body;
        } else {
            return TextReply(405, "method not allowed");
        }
        // The id in the path overrides one in the body and restores one that was removed. It is
        // stored as text, so a numeric 7 becomes "7", which IdEquals still finds.
        record["id"] = rest;
        return JSONReply(200, record);
    }
    return TextReply(404, "not found");
}

}  // namespace rowferry::tools::platformsim
