// The bounded JSON parser and the record decoder on top of it.
#include "base/json/parse_json.h"

#include <gtest/gtest.h>

#include <string>

#include "records/data_message.h"
#include "records/decode.h"

namespace rowferry::records {
namespace {

using base::json::kMaxJsonBytes;
using base::json::kMaxJsonDepth;
using base::json::ParseJson;

// Repeats `open`, then `inner`, then `close`, so Nested(2, "[", "]") gives "[[1]]". The depth
// counts repetitions, not levels: an `open` holding two brackets adds two levels each time.
std::string Nested(size_t depth, const std::string& open, const std::string& close,
                   const std::string& inner = "1") {
    std::string text;
    text.reserve(depth * (open.size() + close.size()) + inner.size());
    for (size_t i = 0; i < depth; ++i) text += open;
    text += inner;
    for (size_t i = 0; i < depth; ++i) text += close;
    return text;
}

TEST(ParseJson, NestingAndSize) {
    const std::string tooDeep = "json: nesting deeper than 512";
    // A long run of brackets inside a string, followed by an escaped quote and two braces. A depth
    // scan that took the escaped quote for the end of the string would lose track of what is
    // quoted and count later brackets as nesting.
    const std::string quotedBrackets = "\"" + std::string(100000, '[') + "\\\"{{" + "\"";
    struct Case {
        const char* name;
        std::string text;
        std::string error;  // empty: parses
    };
    // 512 levels are accepted and 513 are not, for arrays and objects alike. The mixed text
    // repeats a two-level opener 257 times, which makes 514 levels. In "closers first" a depth
    // counter allowed to go negative would reach -1000 and then only -400 after 600 openers,
    // missing the nesting.
    const Case cases[] = {
        {"arrays 511", Nested(511, "[", "]"), ""},
        {"arrays 512", Nested(512, "[", "]"), ""},
        {"arrays 513", Nested(513, "[", "]"), tooDeep},
        {"objects 512", Nested(512, "{\"a\":", "}"), ""},
        {"objects 513", Nested(513, "{\"a\":", "}"), tooDeep},
        {"mixed 513", Nested(257, "{\"a\":[", "]}"), tooDeep},
        {"arrays 100000", Nested(100000, "[", "]"), tooDeep},
        {"objects 100000", Nested(100000, "{\"a\":", "}"), tooDeep},
        {"unclosed 100000", std::string(100000, '['), tooDeep},
        {"brackets in strings", "[" + quotedBrackets + ",{\"]]]\":" + quotedBrackets + "}]", ""},
        {"closers first", std::string(1000, ']') + Nested(600, "[", "]"), tooDeep},
        {"syntax error", "{\"a\": [1, 2}", "parse error"},
        {"number overflow", "[1e999]", "number overflow"},
    };
    for (const auto& c : cases) {
        auto parsed = ParseJson(c.text);
        if (c.error.empty()) {
            EXPECT_TRUE(parsed) << c.name << ": " << parsed.error().message;
        } else {
            ASSERT_FALSE(parsed) << c.name;
            EXPECT_NE(parsed.error().message.find(c.error), std::string::npos)
                << c.name << ": " << parsed.error().message;
        }
    }

    // Both limits are inclusive: "[1,2]" is exactly 5 bytes and one level deep. The added blank in
    // the next text makes 6 bytes.
    EXPECT_TRUE(ParseJson("[1,2]", {.depth = 1, .bytes = 5}));
    EXPECT_EQ(ParseJson("[1, 2]", {.depth = 1, .bytes = 5}).error().message,
              "json: text longer than 5 bytes");
    EXPECT_EQ(ParseJson("[[]]", {.depth = 1}).error().message, "json: nesting deeper than 1");
    // One byte more than the limit of 32 * 1024 * 1024 bytes; the text is all blanks, so the
    // length has to be reported ahead of any syntax error.
    EXPECT_EQ(ParseJson(std::string(kMaxJsonBytes + 1, ' ')).error().message,
              "json: text longer than 33554432 bytes");
}

TEST(ParseJson, DataMessagesWithinAndBeyondTheLimit) {
    // The outer object and "fields" already take two levels, so depth - 2 arrays bring the whole
    // message to `depth`: 510 arrays for 512.
    auto message = [](size_t depth) {
        return "{\"uid\": \"u1\", \"fields\": {\"t1\": 1, \"deep\": " +
               Nested(depth - 2, "[", "]") + "}}";
    };
    DataMessage m;
    // DecodeText returns an error or nothing, so false means that the message was decoded into
    // `m`.
    ASSERT_FALSE(DecodeText(message(512), m));
    EXPECT_EQ(m.Uid, "u1");
    EXPECT_EQ(m.Fields.at("t1"), 1);

    DataMessage deep;
    // Just past the limit and far past it must give the same error, and the decoder passes the
    // parser's message on unchanged.
    for (size_t depth : {513, 100000}) {
        auto err = DecodeText(message(depth), deep);
        ASSERT_TRUE(err) << depth;
        EXPECT_EQ(err->message, "json: nesting deeper than 512");
    }
}

}  // namespace
}  // namespace rowferry::records
