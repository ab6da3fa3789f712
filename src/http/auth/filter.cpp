/*
 * Decides for each request whether the wrapped handler runs or an error goes back in its place.
 * AuthFilter reads the settings once at start and returns a layer whose handlers share them
 * read-only; Check then does the work per request. It tries the exits that need no token first,
 * then verifies the token, loads the user record from Redis, and compares the record's permissions
 * with the one that RequiredPermission derives from path and method. Refusals are returned as Err
 * values, while a user record of the wrong shape throws.
 */
#include "http/auth/filter.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
#include <regex>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "base/config/config.h"
#include "base/json/parse_json.h"
#include "base/logger/logger.h"
#include "base/text.h"
#include "http/auth/networks.h"
#include "http/auth/token.h"
#include "http/errors/errors.h"
#include "kit/redis/redis.h"

namespace rowferry::http::auth {
namespace {

// Compared with the whole path: "/core/time" passes by this table, "/core/time/zone" does not.
constexpr std::array<std::string_view, 14> kPublicPaths = {
    "/core/auth/login",
    "/core/users/register",
    "/core/auth/token",
    "/core/register/admin",
    "/core/time",
    "/core/heart",
    "/core/node/import/excel/template",
    "/core/node/update/excel/template",
    "/core/auth/logout",
    "/core/user/setting",
    "/core/auth/user",
    "/core/setting",
    "/core/wechat",
    "/core/file/js",
};

// The array size must equal the number of entries. A larger size would add empty prefixes, and
// every path starts with an empty prefix.
constexpr std::array<std::string_view, 5> kPublicPrefixes = {
    "/core/catalog", "/core/ws", "/driver/ws", "/core/auth/phone", "/core/auth/captcha",
};

// Static files pass by their extension, in any letter case.
const std::regex picFileRegexp(
    R"(\.(html|htm|gif|jpg|jpeg|bmp|png|ico|txt|js|css|json|map|svg|wav|mp3|mp4)$)",
    std::regex::ECMAScript | std::regex::icase);
const std::regex driverConfigRegexp("/driver/driver/(.+)/config");

bool OneOf(std::string_view value, std::initializer_list<std::string_view> options) {
    return std::find(options.begin(), options.end(), value) != options.end();
}

// A missing key gives an empty name instead of an error; the generated tables have no "HEAD" row,
// for example.
std::string Lookup(const PermissionMap& map, const std::string& key) {
    auto it = map.find(key);
    return it == map.end() ? std::string() : it->second;
}

// A member of the user record that must be a boolean.
bool Flag(const nlohmann::json& user, const char* name) {
    // Testing presence and type first turns a non-object record, a missing member and a wrong type
    // into the same exception, whose text names the member.
    if (!user.is_object() || !user.contains(name) || !user.at(name).is_boolean()) {
        throw std::invalid_argument(std::string("user record: \"") + name + "\" is not a boolean");
    }
    return user.at(name).get<bool>();
}

// The permission the request needs: by resource and method, or by the special
// table for the resources listed there.
std::string RequiredPermission(const std::vector<std::string>& segments,
                               const std::string& method) {
    // The caller must pass at least two segments. For "/core/node/5" they are "core", "node" and
    // "5", so the resource is "node" and the third segment is "5".
    const std::string& r = segments[1];
    // The general rule is the starting value; the branches below replace it as a whole, even when
    // the special table has no row for the key.
    std::string required = Lookup(generatePermissionMap(r), r + "+" + method);
    const auto special = generateSpecialPermissionMap(r);
    if (segments.size() > 2) {
        const std::string& s = segments[2];
        // Other paths under "auth" keep the general rule, such as "auth.view" for GET.
        if (r == "auth" && s == "changeToken") {
            required = Lookup(special, "auth+" + method);
        } else if (OneOf(r, {"card", "data", "media", "status", "component", "driver", "record"})) {
            // The method alone decides here, whatever the third segment is: GET on
            // "/core/status/7" needs "node.view".
            required = Lookup(special, r + "+" + method);
        } else if (OneOf(r, {"report", "warning"}) &&
                   OneOf(s, {"all", "data", "batch", "query", "stats"})) {
            // The third segment takes the method's place in the key, so "/core/warning/batch"
            // needs "warning.edit" for GET and DELETE alike.
            required = Lookup(special, r + "+" + s);
        }
    } else if (OneOf(r, {"card", "data", "media", "component"})) {
        // Without a third segment "status", "driver" and "record" keep the general rule: GET on
        // "/core/driver" needs "driver.view", while GET on "/core/driver/5" needs "model.edit".
        required = Lookup(special, r + "+" + method);
    }
    return required;
}

// The path split at every "/", without the empty piece before the leading one.
std::vector<std::string> Segments(const std::string& path) {
    // "/core/node" splits into an empty piece, "core" and "node". Skipping the first piece relies
    // on the path starting with "/".
    const auto pieces = base::text::Split(path, '/');
    return {pieces.begin() + 1, pieces.end()};
}

http::server::Err Refuse(int code, std::string message) {
    return http::errors::NewHTTPError(code, "auth", std::move(message));
}

// Filled once by AuthFilter and only read afterwards, so requests can use it together without a
// lock.
struct Settings {
    std::string jwtKey;
    Networks serviceNetworks;
};

// A call of another platform service: exactly one "Request-Type: service"
// header, from a peer inside the service networks.
bool IsServiceCall(const http::server::Context& c, const Networks& networks) {
    // The peer address must be a plain IP literal, because Contains answers false for text it
    // cannot parse.
    return c.RequestHeaderCount("Request-Type") == 1 &&
           c.RequestHeader("Request-Type") == "service" && networks.Contains(c.RemoteAddr());
}

// Returns whatever `next` returns when the request passes. Otherwise `next` is not called, and the
// code tells the stage: 401 for the token, 400 for the user record or a too short path, 403 for a
// missing permission.
http::server::Err Check(const Settings& settings, http::server::Context& c,
                        const http::server::HandlerFunc& next) {
    // The "token" parameter takes precedence over the header.
    std::string authorization = c.QueryParam("token");
    // The header is read only when the parameter is empty, so a bad "token" parameter is refused
    // even if the header holds a good token.
    if (authorization.empty()) authorization = c.RequestHeader("Authorization");

    // Both exits come before the token is looked at, so a missing or expired token does not stop
    // these requests.
    if (IsServiceCall(c, settings.serviceNetworks)) return next(c);
    if (IsPublicPath(c.Path())) return next(c);

    // The parameter takes the same route as the header, so it too may start with "Bearer ".
    auto compact = http::auth::FromAuthorization(authorization);
    if (!compact) return Refuse(401, compact.error().message);
    auto verified = http::auth::Parse(*compact, settings.jwtKey, std::chrono::system_clock::now());
    if (!verified) return Refuse(401, verified.error().message);

    auto stored = kit::redis::Current()->Get(http::auth::UserID(*verified));
    if (!stored) return Refuse(400, stored.error().message);
    // Two levels of result: the outer one fails when the Redis call fails, the inner one is empty
    // when no record is stored under the user id.
    if (!stored->has_value()) return Refuse(400, kit::redis::kNil);
    auto parsed = base::json::ParseJson(**stored);
    if (!parsed) return Refuse(400, parsed.error().message);
    const nlohmann::json& user = *parsed;

    // For a super user nothing else in the record is read, so "isShare" and "permissions" may be
    // missing there.
    if (Flag(user, "isSuper")) return next(c);
    // The flag is read before the method is compared, so "isShare" must be a boolean for other
    // methods as well.
    if (Flag(user, "isShare") && c.Method() == "GET") return next(c);

    const std::string& path = c.Path();
    // Placed after the two exits above: super users, and sharing users with GET, still reach these
    // paths, but no entry in "permissions" opens them.
    if (path.find("/core/configDb/") != std::string::npos) return Refuse(403, "无对应权限");
    const auto segments = Segments(path);
    // "/core" alone yields one segment, and RequiredPermission reads the second one without
    // checking.
    if (segments.size() < 2) return Refuse(400, "权限验证,URI无效");
    const std::string required = RequiredPermission(segments, c.Method());

    const auto permissions = user.find("permissions");
    if (permissions == user.end() || !permissions->is_array()) {
        throw std::invalid_argument("user record: \"permissions\" is not an array");
    }
    // The comparison is exact and the loop stops at the first match, so an entry that is not text
    // throws only when it stands before the matching one.
    for (const auto& p : *permissions) {
        if (!p.is_string()) {
            throw std::invalid_argument("user record: a permission is not a text");
        }
        if (p.get_ref<const std::string&>() == required) return next(c);
    }
    return Refuse(403, "无对应权限");
}

}  // namespace

// These three resources share the dashboard permissions, so "svg+POST" gives "dashboard.add". PUT
// and PATCH both count as editing.
PermissionMap generatePermissionMap(const std::string& data) {
    if (OneOf(data, {"svg", "catalog", "dashboardDraft"})) {
        return {
            {data + "+GET", "dashboard.view"},      {data + "+POST", "dashboard.add"},
            {data + "+PATCH", "dashboard.edit"},    {data + "+PUT", "dashboard.edit"},
            {data + "+DELETE", "dashboard.delete"},
        };
    }
    // The resource name itself becomes the prefix, so a new resource needs no row here: "node+PUT"
    // gives "node.edit".
    return {
        {data + "+GET", data + ".view"},      {data + "+POST", data + ".add"},
        {data + "+PATCH", data + ".edit"},    {data + "+PUT", data + ".edit"},
        {data + "+DELETE", data + ".delete"},
    };
}

// Suffixes are methods for most resources but path segments for "report" and "warning";
// RequiredPermission must build its keys the same way.
PermissionMap generateSpecialPermissionMap(const std::string& data) {
    // Rows giving one permission to each of the listed methods or segments.
    auto rows = [&data](std::initializer_list<std::string_view> suffixes,
                        const std::string& permission, PermissionMap& out) {
        for (auto s : suffixes) out[data + "+" + std::string(s)] = permission;
    };
    // The list refers to an array that lives only as long as this variable, so it may be passed to
    // `rows` but not kept beyond the function.
    const std::initializer_list<std::string_view> kAll = {"GET", "POST", "DELETE", "PUT", "PATCH"};
    PermissionMap out;
    if (data == "auth") {
        rows({"GET", "POST", "PUT", "PATCH"}, "dashboard.edit", out);
    } else if (data == "card") {
        rows(kAll, "node.edit", out);
    } else if (data == "data") {
        // POST counts as viewing here, where the general rule would ask for "data.add".
        rows({"GET", "POST"}, "data.view", out);
        rows({"DELETE"}, "data.delete", out);
        rows({"PUT", "PATCH"}, "data.edit", out);
    } else if (data == "media") {
        rows(kAll, "model.edit", out);
    } else if (data == "report") {
        rows({"data", "query"}, "report.view", out);
    } else if (data == "status") {
        rows({"GET"}, "node.view", out);
        rows({"POST"}, "node.add", out);
        rows({"DELETE"}, "node.delete", out);
        rows({"PUT", "PATCH"}, "node.edit", out);
    } else if (data == "driver") {
        rows({"GET", "POST"}, "model.edit", out);
    } else if (data == "record") {
        rows(kAll, "node.view", out);
    } else if (data == "warning") {
        rows({"batch", "all"}, "warning.edit", out);
        rows({"stats"}, "warning.view", out);
    } else if (data == "component") {
        rows(kAll, "dashboard.edit", out);
    }
    return out;
}

// Goes from exact paths to prefixes and runs the regular expressions last, so the fixed entries
// are answered without them.
bool IsPublicPath(const std::string& path) {
    if (std::find(kPublicPaths.begin(), kPublicPaths.end(), path) != kPublicPaths.end()) {
        return true;
    }
    for (auto prefix : kPublicPrefixes) {
        if (path.starts_with(prefix)) return true;
    }
    return std::regex_search(path, driverConfigRegexp) || std::regex_search(path, picFileRegexp);
}

// Runs while the server is being set up. The settings are checked here so that a bad configuration
// stops the start, not the first request.
http::server::MiddlewareFunc AuthFilter() {
    auto settings = std::make_shared<Settings>();
    settings->jwtKey = base::config::GetString("auth.jwtKey");
    if (settings->jwtKey.empty()) {
        base::logger::Fatal("认证过滤器无法启动: auth.middleware 为 true 时 auth.jwtKey 不能为空");
    }
    // The Redis client must exist before this call; Check uses Current() later without testing it
    // again.
    if (kit::redis::Current() == nullptr) {
        base::logger::Fatal(
            "认证过滤器无法启动: auth.middleware 为 true 时需要 redis.enable 为 true");
    }
    auto networks = Networks::Parse(base::config::GetStrings("auth.serviceNetworks"));
    if (!networks)
        base::logger::Fatal("认证过滤器无法启动: auth.serviceNetworks", networks.error());
    // Reached only with a valid result, because Fatal ends the process.
    settings->serviceNetworks = std::move(*networks);

    // The shared pointer is captured by value, so the settings outlive this function and one copy
    // serves all handlers wrapped by the layer.
    return [settings](http::server::HandlerFunc next) -> http::server::HandlerFunc {
        return [settings, next = std::move(next)](http::server::Context& c) -> http::server::Err {
            return Check(*settings, c, next);
        };
    };
}

}  // namespace rowferry::http::auth
