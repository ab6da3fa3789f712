#pragma once
// The platform simulator's state and request handling, independent of the HTTP
// server: a fixture (token settings, stored records, latest values, canned
// routes) that can be replaced or patched at run time, and the log of every
// request it answered.

#include <cstdint>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>

namespace rowferry::tools::platformsim {

using Json = nlohmann::json;

struct Call {
    std::string method;
    std::string rawPath;  // as sent, still percent-escaped
    std::string path;     // decoded
    std::string rawQuery;
    std::multimap<std::string, std::string> params;  // decoded query parameters
    std::multimap<std::string, std::string> headers;
    std::string body;
};

struct Reply {
    int status = 200;
    std::string contentType = "application/json";
    std::string body;
    std::map<std::string, std::string> headers;
    int64_t delayMs = 0;  // held back this long before the answer is sent
};

class Simulator {
  public:
    explicit Simulator(Json fixture);

    // Control interface under "/__": fixture and request log.
    Reply Control(const Call& call);
    // The platform's REST interface; the call is recorded.
    Reply Handle(const Call& call);

  private:
    // Merges a patch into the fixture and restores members of the wrong kind.
    void apply(const Json& patch);
    Reply platform(const Call& call, const std::string& path);
    Reply token(const Call& call);
    Reply latest(const Json& query) const;
    Reply collection(const Call& call, const std::string& name, const std::string& rest);
    Json& records(const std::string& name);

    std::mutex mu_;  // guards everything below
    Json fixture_;
    Json requests_ = Json::array();
    std::set<std::string> issued_;  // tokens handed out
    int64_t tokenCount_ = 0;
    int64_t idCount_ = 0;
};

// The fixture a simulator starts with when no file is given.
Json DefaultFixture();

// `text` parsed within the service's JSON limits; a discarded value when it
// does not parse.
Json ParseOrDiscard(std::string_view text);

}  // namespace rowferry::tools::platformsim
