#pragma once
// Access tokens: compact JSON Web Tokens signed with HMAC (HS256, HS384,
// HS512), parsed and verified here so that every refusal has its fixed text.
//
// The checks run in a fixed order and the order decides the text of a token
// with several faults: its form (three base64url parts, JSON header and
// claims), then its method, then the time claims "exp", "iat" and "nbf" (when
// several fail, the last one's text wins), and the signature last: a wrong
// signature replaces any text of the time claims.

#include <nlohmann/json.hpp>

#include <chrono>
#include <string>
#include <string_view>

#include "base/result.h"

namespace rowferry::http::auth {

// The token of an "Authorization" header value: a leading "Bearer " (in any
// letter case) removed. An empty value fails with "no token present in request".
Result<std::string> FromAuthorization(std::string_view value);

// A verified token.
struct Token {
    std::string alg;
    nlohmann::json header;  // an object
    nlohmann::json claims;  // an object
};

// Parses `compact` and verifies it with the HMAC key `key` at the time `now`.
Result<Token> Parse(std::string_view compact, std::string_view key,
                    std::chrono::system_clock::time_point now);

// The claim "id": the user id, empty when missing or not text.
std::string UserID(const Token& token);

}  // namespace rowferry::http::auth
