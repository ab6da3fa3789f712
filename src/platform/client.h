#pragma once
// Client of the platform's REST interface.
//
// Every operation builds a URL (Address) and calls one of the five verbs. A verb
// sends the default headers and, for Post, Put and Patch, a body; an answer with
// status 200..299 (not 204) and a JSON content type is decoded into the caller's
// value; status 200..204 is success, any other status an error whose text is the
// trimmed answer body.
//
// With routing on, requests go to the router and carry the access token as the
// bare "Authorization" value; the token is fetched under the client's lock when
// it is due (5 seconds before its expiry), so concurrent requests that find it due
// cause one fetch. The lock is never held while a verb request is in flight. With
// routing off, requests go straight to the service that owns the path's first
// segment and carry no token.

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/clock/clock.h"
#include "base/json/parse_json.h"
#include "base/result.h"
#include "platform/url.h"
#include "records/decode.h"
#include "records/platform_data.h"

namespace rowferry::platform {

using Json = nlohmann::json;

// The answer of the token request: the token is kept for Expires / 10^10 seconds.
struct AuthToken {
    int64_t Expires = 0;
    std::string Token;
};
Status FromJSON(const Json& j, AuthToken& out);

// A request body. Text and bytes are sent as they are; records, maps and lists
// (anything that converts to a JSON object or array) as compact JSON. A number, a
// boolean or null is refused: the request fails before anything is sent.
class Body {
  public:
    template <typename T>
    requires(!std::is_same_v<std::remove_cvref_t<T>, Body>) Body(const T& value)
        : payload_(Make(value)) {}

    // The bytes to send, or why there are none.
    const Result<std::string>& Payload() const { return payload_; }

  private:
    template <typename T>
    static Result<std::string> Make(const T& value) {
        using U = std::remove_cvref_t<T>;
        if constexpr (std::is_same_v<U, Json>) {
            return FromJSONValue(value);
        } else if constexpr (std::is_same_v<U, bool>) {
            return Refuse("bool");
        } else if constexpr (std::is_arithmetic_v<U>) {
            return Refuse("number");
        } else if constexpr (std::is_convertible_v<const U&, std::string_view>) {
            return std::string(std::string_view(value));
        } else if constexpr (std::is_same_v<U, std::vector<uint8_t>> ||
                             std::is_same_v<U, std::vector<std::byte>>) {
            return std::string(reinterpret_cast<const char*>(value.data()), value.size());
        } else {
            return FromJSONValue(Json(value));
        }
    }
    static Result<std::string> FromJSONValue(const Json& value);
    static Result<std::string> Refuse(const char* kind);

    Result<std::string> payload_;
};

// The caller's value that receives a decoded JSON answer, by the kit's decoding
// rules (records::DecodeValue). A JSON null leaves it untouched, except that it
// empties a std::optional.
class Target {
  public:
    template <typename T>
    requires(!std::is_same_v<std::remove_cvref_t<T>, Target> && !std::is_const_v<T>) Target(T& out)
        : decode_([&out](const Json& j) { return Into(j, out); }) {}
    // Decodes only what `keep` lets through while the answer is parsed, so
    // that the parts not wanted of a large answer are never built.
    template <typename T>
    requires(!std::is_const_v<T>) Target(T& out, base::json::JsonFilter keep)
        : decode_([&out](const Json& j) { return Into(j, out); }), keep_(std::move(keep)) {}

    Status Decode(const Json& j) const { return decode_(j); }
    const base::json::JsonFilter& Keep() const { return keep_; }

  private:
    template <typename T>
    static Status Into(const Json& j, T& out) {
        if (j.is_null()) return std::nullopt;
        return records::DecodeValue(j, out, "result");
    }
    template <typename T>
    static Status Into(const Json& j, std::optional<T>& out) {
        if (j.is_null()) {
            out.reset();
            return std::nullopt;
        }
        T value{};
        if (auto err = Into(j, value)) return err;
        out = std::move(value);
        return std::nullopt;
    }

    std::function<Status(const Json&)> decode_;
    base::json::JsonFilter keep_;
};

// Resources that have the six uniform operations: the word in the operation
// names and the collection path all their operations start from. Warnings
// (warning/warning) have the same six with an "archive" parameter.
#define ROWFERRY_PLATFORM_RESOURCES(X) \
    X(Event, "event/event")            \
    X(Handler, "event/eventHandler")   \
    X(Model, "core/model")             \
    X(Node, "core/node")               \
    X(Setting, "core/setting")         \
    X(Table, "core/table")             \
    X(User, "core/user")               \
    X(Gateway, "gateway/gateway")      \
    X(Log, "core/log")

class Client {
  public:
    virtual ~Client() = default;

    // The URL of a platform path such as "core/model" (no leading "/"): the
    // router's address with routing on, otherwise the owning service's address.
    virtual URL Address(const std::string& path, const Values& query = {}) const = 0;

    virtual Status Get(const URL& url, Target result) = 0;
    virtual Status Post(const URL& url, const Body& data, Target result) = 0;
    virtual Status Put(const URL& url, const Body& data, Target result) = 0;
    virtual Status Patch(const URL& url, const Body& data, Target result) = 0;
    virtual Status Delete(const URL& url, Target result) = 0;

    // The configuration of one driver instance as raw bytes; its own request,
    // without token, and only status 200 is success.
    virtual Result<std::string> DriverConfig(const std::string& driverId,
                                             const std::string& serviceId) = 0;

    // Find<Word>Query, Find<Word>ById, Save<Word>, Del<Word>ById,
    // Update<Word>ById (PATCH) and Replace<Word>ById (PUT).
#define ROWFERRY_DECLARE_RESOURCE(Word, path)                                          \
    Status Find##Word##Query(const Json& query, Target result);                        \
    Status Find##Word##ById(const std::string& id, Target result);                     \
    Status Save##Word(const Body& data, Target result);                                \
    Status Del##Word##ById(const std::string& id, Target result);                      \
    Status Update##Word##ById(const std::string& id, const Body& data, Target result); \
    Status Replace##Word##ById(const std::string& id, const Body& data, Target result);
    ROWFERRY_PLATFORM_RESOURCES(ROWFERRY_DECLARE_RESOURCE)
#undef ROWFERRY_DECLARE_RESOURCE

    Status FindWarnQuery(bool archive, const Json& query, Target result);
    Status FindWarnById(const std::string& id, bool archive, Target result);
    Status SaveWarn(const Body& data, bool archive, Target result);
    Status DelWarnById(const std::string& id, bool archive, Target result);
    Status UpdateWarnById(const std::string& id, bool archive, const Body& data, Target result);
    Status ReplaceWarnById(const std::string& id, bool archive, const Body& data, Target result);

    // The data points of one asset.
    Status FindTagsById(const std::string& id, Target result);
    // The gateway records of one type ("dbClient").
    Status FindGatewayByType(const std::string& typeName, Target result);

    // Latest values; the query is a list of {"uid", "tagId"}.
    Result<std::vector<records::RealTimeData>> GetLatest(const Json& query);
    Result<std::vector<records::RealTimeData>> PostLatest(const Body& query);
    // History queries; a JSON null answer gives no record.
    Result<std::optional<records::QueryData>> GetQuery(const Json& query);
    Result<std::optional<records::QueryData>> PostQuery(const Body& query);
    Status ChangeCommand(const std::string& id, const Body& data, Target result);

    // Rows of the extension table `tableName`.
    Status FindExtQuery(const std::string& tableName, const Json& query, Target result);
    Status SaveExt(const std::string& tableName, const Body& data, Target result);
    Status SaveManyExt(const std::string& tableName, const Body& data, Target result);
    Status FindExtById(const std::string& tableName, const std::string& id, Target result);
    Status DelExtById(const std::string& tableName, const std::string& id, Target result);
    Status DelExtAll(const std::string& tableName, Target result);
    Status UpdateExtById(const std::string& tableName, const std::string& id, const Body& data,
                         Target result);
    Status ReplaceExtById(const std::string& tableName, const std::string& id, const Body& data,
                          Target result);

  private:
    // The six operations on a collection; `params` are sent in the query string.
    Status findQuery(const std::string& collection, const Json& query, Values params,
                     Target result);
    Status findById(const std::string& collection, const std::string& id, const Values& params,
                    Target result);
    Status save(const std::string& collection, const Body& data, const Values& params,
                Target result);
    Status delById(const std::string& collection, const std::string& id, const Values& params,
                   Target result);
    Status updateById(const std::string& collection, const std::string& id, const Body& data,
                      const Values& params, Target result);
    Status replaceById(const std::string& collection, const std::string& id, const Body& data,
                       const Values& params, Target result);
};

// `params` with the parameter "query" set to the compact JSON text of `query`
// (object keys in ascending order), or the encoding error.
Result<Values> QueryParams(const Json& query, Values params = {});

// Where the platform's `service` ("gateway", "core", ...) is reached and by
// which settings, for error lines: "host:port (traefik.host, traefik.port)" or
// "host:port (platform.gatewayHost)".
std::string ServiceContext(const std::string& service);

// A client in its start state, from the router settings (`traefik.*`) and the
// platform.*Host keys as they are when it is made; `clock` tells the time for
// the token's life (the system clock when not given).
std::shared_ptr<Client> NewClient();
std::shared_ptr<Client> NewClient(std::shared_ptr<base::clock::Clock> clock);

}  // namespace rowferry::platform
