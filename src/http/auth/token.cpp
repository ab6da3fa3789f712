/*
 * Extracts a token from a header value and verifies it against an HMAC key. Parse decodes the
 * three parts with the base64url decoder, chooses the digest from the header's "alg", and checks
 * the time claims and the signature over the original text. Each step returns early with its own
 * error, except that a time failure is held back until the signature has been checked. Nothing is
 * shared between calls but constants.
 */
#include "http/auth/token.h"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <optional>
#include <vector>

#include "base/json/parse_json.h"
#include "base/text.h"

namespace rowferry::http::auth {
namespace {

// Every method name of the JSON Web Algorithms registry that signs a token.
constexpr std::array<std::string_view, 14> kSigningMethods = {
    "HS256", "HS384", "HS512", "RS256", "RS384", "RS512", "PS256",
    "PS384", "PS512", "ES256", "ES384", "ES512", "EdDSA", "none"};

// A null result means that the method is not an HMAC one; Parse reports that with a different text
// than an unknown name.
const EVP_MD* HmacDigest(std::string_view alg) {
    if (alg == "HS256") return EVP_sha256();
    if (alg == "HS384") return EVP_sha384();
    if (alg == "HS512") return EVP_sha512();
    return nullptr;
}

int Base64URLValue(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
}

// base64url with or without padding; OpenSSL only decodes the standard alphabet.
Result<std::string> DecodeSegment(std::string_view segment) {
    while (!segment.empty() && segment.back() == '=') segment.remove_suffix(1);
    // One character left over after groups of four carries 6 bits, too few for a byte. Five
    // characters are refused at input byte 4.
    if (segment.size() % 4 == 1) {
        return Error{fmt::format("illegal base64url data at input byte {}", segment.size() - 1)};
    }
    std::string out;
    out.reserve(segment.size() * 3 / 4);
    uint32_t bits = 0;
    int count = 0;
    for (size_t i = 0; i < segment.size(); ++i) {
        const int v = Base64URLValue(segment[i]);
        if (v < 0) return Error{fmt::format("illegal base64url data at input byte {}", i)};
        // Old bits shift out at the top of the unsigned value, which does no harm because only the
        // lowest `count` bits are still wanted. For "TQ" the values 19 and 16 give 1232 with 12
        // bits; shifting right by 4 leaves 77, the letter "M".
        bits = (bits << 6) | static_cast<uint32_t>(v);
        count += 6;
        if (count >= 8) {
            count -= 8;
            out.push_back(static_cast<char>((bits >> count) & 0xFF));
        }
    }
    return out;
}

// `what` names the part in the error text, so a fault in the header can be told from one in the
// claims.
Result<nlohmann::json> DecodeObject(std::string_view segment, std::string_view what) {
    auto bytes = DecodeSegment(segment);
    if (!bytes) return Error{fmt::format("token {}: {}", what, bytes.error().message)};
    auto value = base::json::ParseJson(*bytes);
    if (!value) return Error{fmt::format("token {} is not valid JSON", what)};
    if (!value->is_object()) return Error{fmt::format("token {} is not a JSON object", what)};
    return value;
}

// The text of the last failing time claim, if any.
std::optional<std::string> CheckTimes(const nlohmann::json& claims, double now) {
    std::optional<std::string> failure;
    auto number = [&](const char* name) -> std::optional<double> {
        auto it = claims.find(name);
        // A claim that is missing or not a number gives no value, and its check below is skipped.
        if (it == claims.end() || !it->is_number()) return std::nullopt;
        return it->get<double>();
    };
    // The limits themselves are still valid: at 100 a token with "exp" 100 passes and one with 99
    // fails. Later checks overwrite the text of earlier ones, so their order matters.
    if (auto exp = number("exp"); exp && now > *exp) failure = "Token is expired";
    if (auto iat = number("iat"); iat && now < *iat) failure = "Token used before issued";
    if (auto nbf = number("nbf"); nbf && now < *nbf) failure = "Token is not valid yet";
    return failure;
}

bool SignatureMatches(const EVP_MD* digest, std::string_view signingInput, std::string_view key,
                      const std::string& signature) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
    unsigned int length = 0;
    static const unsigned char kNoKey = 0;
    // An empty view may hold a null pointer; HMAC then gets a real address with length 0.
    const void* keyBytes = key.empty() ? &kNoKey : static_cast<const void*>(key.data());
    if (HMAC(digest, keyBytes, static_cast<int>(key.size()),
             reinterpret_cast<const unsigned char*>(signingInput.data()), signingInput.size(),
             mac.data(), &length) == nullptr) {
        return false;
    }
    // The sizes are compared first because CRYPTO_memcmp reads `length` bytes from both sides. Its
    // running time does not depend on where the bytes differ.
    return signature.size() == length && CRYPTO_memcmp(mac.data(), signature.data(), length) == 0;
}

}  // namespace

Result<std::string> FromAuthorization(std::string_view value) {
    if (value.empty()) return Error{"no token present in request"};
    // Seven characters are needed for "Bearer " with its space; a shorter value is returned
    // unchanged and left for Parse to judge.
    if (value.size() > 6) {
        // Only this copy is put in upper case; the token itself is case-sensitive and must stay as
        // sent.
        std::string prefix(value.substr(0, 7));
        std::transform(prefix.begin(), prefix.end(), prefix.begin(),
                       [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
        if (prefix == "BEARER ") value.remove_prefix(7);
    }
    return std::string(value);
}

Result<Token> Parse(std::string_view compact, std::string_view key,
                    std::chrono::system_clock::time_point now) {
    const auto parts = base::text::Split(compact, '.');
    if (parts.size() != 3) return Error{"token contains an invalid number of segments"};

    Token token;
    auto header = DecodeObject(parts[0], "header");
    if (!header) return header.error();
    token.header = std::move(*header);
    auto claims = DecodeObject(parts[1], "claims");
    if (!claims) return claims.error();
    token.claims = std::move(*claims);
    // Decoded before the method is looked at, so a malformed signature part is reported ahead of
    // an unknown "alg".
    auto signature = DecodeSegment(parts[2]);
    if (!signature) return Error{"token signature: " + signature.error().message};

    auto alg = token.header.find("alg");
    // A missing or non-text "alg" leaves the name empty, which the list does not contain, so it
    // ends in the same error as an unknown method.
    if (alg != token.header.end() && alg->is_string()) token.alg = alg->get<std::string>();
    if (std::find(kSigningMethods.begin(), kSigningMethods.end(), token.alg) ==
        kSigningMethods.end()) {
        return Error{"signing method (alg) is unavailable."};
    }
    const EVP_MD* digest = HmacDigest(token.alg);
    // Known names without an HMAC digest, such as "RS256" and "none", stop here, before the key is
    // used.
    if (digest == nullptr) return Error{"token method error:" + token.alg};

    const auto seconds = std::chrono::duration<double>(now.time_since_epoch()).count();
    // Whole seconds are compared: at 100.7 a token with "exp" 100 still passes.
    auto failure = CheckTimes(token.claims, std::floor(seconds));
    // The signature covers the encoded header, the dot and the encoded claims exactly as received;
    // encoding the parsed JSON again could give other bytes.
    const std::string_view signingInput = compact.substr(0, parts[0].size() + 1 + parts[1].size());
    if (!SignatureMatches(digest, signingInput, key, *signature)) {
        failure = "signature is invalid";
    }
    if (failure) return Error{*failure};
    return token;
}

// Meant for a token that Parse returned, as nothing is verified here.
std::string UserID(const Token& token) {
    auto id = token.claims.find("id");
    if (id == token.claims.end() || !id->is_string()) return "";
    return id->get<std::string>();
}

}  // namespace rowferry::http::auth
