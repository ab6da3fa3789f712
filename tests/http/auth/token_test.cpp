// Token parsing and verification against tokens minted by PyJWT.
#include <gtest/gtest.h>

#include <chrono>

#include "http/auth/token.h"
#include "support/jwt.h"

namespace rowferry::http::auth {
namespace {

using std::chrono::seconds;
using testing::MintToken;
using testing::MintTokens;
using testing::TokenSpec;

// Passed to each Parse call below. Tokens minted with it verify; a token minted with another key
// has to fail on its signature.
const std::string kKey = "0123456789abcdef";
// A fixed "now" for the time claims.
constexpr int64_t kNow = 1'800'000'000;
// The instant of kNow in the type Parse takes. Handing the time in keeps results independent of
// the machine's clock and lets a test step one second over a boundary.
const auto kAt = std::chrono::system_clock::time_point(seconds(kNow));

// The scheme is cut off only when the word and its space are both there: "Bearer " gives an empty
// token, while "Bearer" and "Bearerabc" come back whole. Another scheme is no error at this stage.
TEST(FromAuthorization, StripsBearerInAnyLetterCase) {
    struct Case {
        std::string value, want;
    } cases[] = {
        {"Bearer abc", "abc"},
        {"bearer abc", "abc"},
        {"BEARER abc", "abc"},
        {"bEaReR abc", "abc"},
        {"abc", "abc"},
        {"Bearer ", ""},
        {"Bearer", "Bearer"},
        {"Bearerabc", "Bearerabc"},
        {"Basic abc", "Basic abc"},
    };
    for (const auto& c : cases) {
        auto got = FromAuthorization(c.value);
        ASSERT_TRUE(got) << c.value;
        EXPECT_EQ(*got, c.want) << c.value;
    }
    // An empty value is the one input refused here; "Bearer " above still succeeds, with an empty
    // token.
    auto missing = FromAuthorization("");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "no token present in request");
}

TEST(Parse, AcceptsEveryHmacMethodAndReadsTheUserId) {
    const auto tokens = MintTokens({
        {"HS256", kKey, {{"id", "u1"}, {"exp", kNow + 60}}},
        {"HS384", kKey, {{"id", "u2"}, {"iat", kNow}, {"nbf", kNow}}},
        {"HS512", kKey, {{"id", "u3"}, {"exp", kNow}}},
    });
    // Paired with the tokens by index, so the three lists have to keep the same order and length.
    const char* ids[] = {"u1", "u2", "u3"};
    const char* algs[] = {"HS256", "HS384", "HS512"};
    for (size_t i = 0; i < tokens.size(); ++i) {
        auto got = Parse(tokens[i], kKey, kAt);
        // The streamed operands are evaluated only when the assertion fails, so error() is not
        // read from a successful result.
        ASSERT_TRUE(got) << algs[i] << ": " << got.error().message;
        EXPECT_EQ(got->alg, algs[i]);
        EXPECT_EQ(UserID(*got), ids[i]);
    }
}

// A missing or numeric id does not invalidate the token. Parse succeeds and UserID gives "", so a
// caller cannot tell the two cases apart by that result.
TEST(Parse, UserIdIsEmptyWhenMissingOrNotText) {
    const auto tokens = MintTokens({
        {"HS256", kKey, {{"name", "x"}}},
        {"HS256", kKey, {{"id", 42}}},
    });
    for (const auto& t : tokens) {
        auto got = Parse(t, kKey, kAt);
        ASSERT_TRUE(got) << got.error().message;
        EXPECT_EQ(UserID(*got), "");
    }
}

TEST(Parse, RefusalsHaveTheirFixedTexts) {
    const std::string wrongKey = "fedcba9876543210";
    // The cases below pick tokens by these indexes, so new ones belong at the end. Token 4 is both
    // expired and wrongly signed, and the signature is reported. In token 8 exp lies one second
    // back while iat and nbf lie one second ahead: nbf is reported before iat, and iat before exp.
    const auto tokens = MintTokens({
        /*0*/ {"RS256", "", {{"id", "u"}}},
        /*1*/ {"none", "", {{"id", "u"}}},
        /*2*/ {"HS256", wrongKey, {{"id", "u"}}},
        /*3*/ {"HS256", kKey, {{"exp", kNow - 1}}},
        /*4*/ {"HS256", wrongKey, {{"exp", kNow - 1}}},
        /*5*/ {"HS256", kKey, {{"iat", kNow + 1}}},
        /*6*/ {"HS256", kKey, {{"nbf", kNow + 1}}},
        /*7*/ {"HS256", kKey, {{"exp", kNow - 1}, {"iat", kNow + 1}}},
        /*8*/ {"HS256", kKey, {{"exp", kNow - 1}, {"iat", kNow + 1}, {"nbf", kNow + 1}}},
        /*9*/ {"HS256", kKey, {{"iat", kNow + 1}, {"exp", kNow - 1}}},
    });
    // Segments are decoded before the method is looked up: "e30.e30." fails on its method, but
    // with "a" as signature the decoding error comes first. Byte positions count from zero within
    // the segment, so the "$" in "e3$" is byte 2.
    struct Case {
        std::string token, want;
    } cases[] = {
        {tokens[0], "token method error:RS256"},
        {tokens[1], "token method error:none"},
        {tokens[2], "signature is invalid"},
        {tokens[3], "Token is expired"},
        {tokens[4], "signature is invalid"},
        {tokens[5], "Token used before issued"},
        {tokens[6], "Token is not valid yet"},
        {tokens[7], "Token used before issued"},
        {tokens[8], "Token is not valid yet"},
        // The order of the checks, not of the claims, decides.
        {tokens[9], "Token used before issued"},
        {"", "token contains an invalid number of segments"},
        {"a.b", "token contains an invalid number of segments"},
        {"a.b.c.d", "token contains an invalid number of segments"},
        // {"alg":"XY256"} and {"alg":1} and {} as headers, with empty claims.
        {"eyJhbGciOiJYWTI1NiJ9.e30.", "signing method (alg) is unavailable."},
        {"eyJhbGciOjF9.e30.", "signing method (alg) is unavailable."},
        {"e30.e30.", "signing method (alg) is unavailable."},
        // {"alg":"ES256"}: a signing method, but not an HMAC one.
        {"eyJhbGciOiJFUzI1NiJ9.e30.", "token method error:ES256"},
        {"e30.W10.", "token claims is not a JSON object"},
        {"e30.bm90IGpzb24.", "token claims is not valid JSON"},
        {"e30.e30.a", "token signature: illegal base64url data at input byte 0"},
        {"e3$.e30.", "token header: illegal base64url data at input byte 2"},
    };
    for (const auto& c : cases) {
        auto got = Parse(c.token, kKey, kAt);
        ASSERT_FALSE(got) << c.token;
        EXPECT_EQ(got.error().message, c.want) << c.token;
    }
}

// The limits are inclusive: exp, iat and nbf equal to the current second pass. A time claim that
// is text or null is treated as if it were absent.
TEST(Parse, TimeClaimsAtTheirBoundaries) {
    const auto tokens = MintTokens({
        {"HS256", kKey, {{"exp", kNow}}},
        {"HS256", kKey, {{"iat", kNow}, {"nbf", kNow}}},
        {"HS256", kKey, {{"exp", "not a number"}, {"nbf", nullptr}}},
    });
    for (const auto& t : tokens) {
        auto got = Parse(t, kKey, kAt);
        EXPECT_TRUE(got) << got.error().message;
    }
    // Now is kNow + 1 and exp is kNow, the first whole second at which the token has expired.
    auto late = Parse(tokens[0], kKey, kAt + seconds(1));
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().message, "Token is expired");
    // One second early, both iat and nbf lie ahead; the nbf text is the one reported.
    auto early = Parse(tokens[1], kKey, kAt - seconds(1));
    ASSERT_FALSE(early);
    EXPECT_EQ(early.error().message, "Token is not valid yet");
}

TEST(Parse, SignatureCoversHeaderAndClaims) {
    const auto token = MintToken({"HS256", kKey, {{"id", "u1"}}});
    const auto other = MintToken({"HS256", kKey, {{"id", "admin"}}});
    // The claims of one token with the signature of the other.
    const auto sig = token.substr(token.rfind('.'));
    // The cut drops the last dot of `other` and `sig` brings its own, so the result has three
    // segments and is refused for its signature, not its shape.
    const auto forged = other.substr(0, other.rfind('.')) + sig;
    auto got = Parse(forged, kKey, kAt);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, "signature is invalid");
    // A truncated signature is refused as well.
    auto cut = Parse(token.substr(0, token.size() - 3), kKey, kAt);
    // An HS256 signature is 32 bytes, or 43 base64url characters. The 40 left decode cleanly to 30
    // bytes, so the refusal comes from the comparison and not from the decoding.
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error().message, "signature is invalid");
}

}  // namespace
}  // namespace rowferry::http::auth
