// The direct decoder of realtime data messages against the tree decoder: the
// same message, or the same error text, for every payload of the table.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json/parse_json.h"
#include "records/data_message.h"

namespace rowferry::records {
namespace {

std::string Nested(size_t depth) {
    // `depth` objects, the innermost holding a number.
    std::string inner = "1";
    for (size_t i = 1; i < depth; ++i) inner = "{\"k\":" + inner + "}";
    return R"({"uid":"A1","fields":{"deep":)" + inner + "}}";
}

// Both decoders on `text`, from a message that already holds values, so that
// what each leaves untouched is compared too.
void ExpectSame(const std::string& text) {
    DataMessage start;
    start.Uid = "before";
    start.Fields["kept"] = 1;
    DataMessage tree = start, direct = start;
    const Status want = DecodeText(text, tree);
    const Status got = DecodeDataMessage(text, direct);
    ASSERT_EQ(got.has_value(), want.has_value())
        << text << ": " << (want ? want->text() : "ok") << " / " << (got ? got->text() : "ok");
    if (want) {
        EXPECT_EQ(got->text(), want->text()) << text;
        return;
    }
    EXPECT_EQ(direct, tree) << text;
    // Numbers keep the kind the tree decoder gives them (integer, unsigned, float).
    EXPECT_EQ(ToJSON(direct).dump(), ToJSON(tree).dump()) << text;
    for (const auto& [k, v] : tree.Fields) {
        EXPECT_EQ(direct.Fields.at(k).type(), v.type()) << text << " " << k;
    }
}

TEST(DataMessageDecode, GivesTheTreeDecodersMessageOrError) {
    const std::vector<std::string> cases = {
        // Every field, and members the message does not read.
        R"({"modelId":"m1","nodeId":"n1","uid":"A1","time":1700000000123,
            "fields":{"t":21.5,"on":true,"s":"x","o":{"k":[1,2,{"z":null}]},"n":null},
            "inputMap":{"a":1},"other":["ignored",{"x":1}]})",
        R"({})",
        "  {\"uid\" : \"A1\" , \"fields\" : { } }  \n",
        // Numbers in every form.
        R"({"fields":{"a":0,"b":-0,"c":-0.0,"d":1.50,"e":1e3,"f":1E-3,"g":-12.5e+2,"h":123456789012}})",
        R"({"fields":{"max":9223372036854775807,"min":-9223372036854775808}})",
        R"({"fields":{"u":18446744073709551615,"over":18446744073709551616,"under":-9223372036854775809}})",
        R"({"fields":{"huge":1e400}})",
        R"({"fields":{"tiny":1e-400,"pi":3.141592653589793238462643383279}})",
        R"({"fields":{"bad":01}})",
        R"({"fields":{"bad":1.}})",
        R"({"fields":{"bad":.5}})",
        R"({"fields":{"bad":+1}})",
        R"({"fields":{"bad":1e}})",
        R"({"fields":{"bad":-}})",
        // Strings and escapes.
        R"({"uid":"A\u00e9\u4e2d\ud83d\ude00\n\t\"\\\/","fields":{"\u0074":"\u0000x"}})",
        R"({"uid":"\ud800"})",
        R"({"uid":"\udc00"})",
        R"({"uid":"\ud800\u0041"})",
        R"({"uid":"\u12"})",
        R"({"uid":"\x"})",
        "{\"uid\":\"tab\there\"}",
        "{\"uid\":\"\xc3\xa9\"}",
        "{\"uid\":\"\xc3\"}",
        "{\"uid\":\"\xed\xa0\x80\"}",
        // Duplicate keys: the last one counts; letter case only without an exact key.
        R"({"uid":"first","uid":"second"})",
        R"({"fields":{"a":1},"fields":{"b":2}})",
        R"({"fields":{"a":1,"a":2}})",
        R"({"UID":"upper","Uid":"mixed"})",
        R"({"Uid":"mixed","UID":"upper","uid":"exact","uID":"other"})",
        R"({"uid":"exact","UID":null})",
        R"({"UID":null,"Uid":"mixed"})",
        R"({"Uid":"mixed","UID":null})",
        R"({"TIME":7,"time":8})",
        R"({"\u0075id":"escaped key"})",
        // Missing keys and nulls.
        R"({"uid":null,"time":null,"fields":null,"inputMap":null})",
        R"({"modelId":"m"})",
        "null",
        // Time: whole numbers only.
        R"({"time":5})",
        R"({"time":5.0})",
        R"({"time":5e3})",
        R"({"time":1.5})",
        R"({"time":-3})",
        R"({"time":1e19})",
        R"({"time":18446744073709551615})",
        R"({"time":"5"})",
        R"({"time":true})",
        // Members of the wrong kind.
        R"({"uid":5})",
        R"({"fields":[1,2]})",
        R"({"inputMap":"x"})",
        R"({"modelId":{},"uid":1})",
        // Not JSON, or not an object.
        "",
        " ",
        "{",
        "{}}",
        "{} x",
        R"({"uid":"A1",})",
        R"({"uid" "A1"})",
        R"({"fields":{"x":tru}})",
        R"({"fields":{"x":nul}})",
        R"({"fields":{"x":falsey}})",
        R"({"other":[1,2,]})",
        "[1,2]",
        "\"text\"",
        "42",
        "true",
        // Depth at and over the bound.
        Nested(base::json::kMaxJsonDepth - 1),
        Nested(base::json::kMaxJsonDepth),
        Nested(base::json::kMaxJsonDepth + 1),
        R"({"other":)" + std::string(base::json::kMaxJsonDepth, '[') +
            std::string(base::json::kMaxJsonDepth, ']') + "}",
    };
    for (const auto& text : cases) ExpectSame(text);
}

TEST(DataMessageDecode, LongTextsAndTheSizeBoundGiveTheSameOutcome) {
    std::string many = R"({"uid":"A1","fields":{)";
    for (int i = 0; i < 100000; ++i) {
        if (i > 0) many += ',';
        many += "\"f" + std::to_string(i) + "\":" + std::to_string(i) + ".25";
    }
    many += "}}";
    ExpectSame(many);  // longer than the direct pass takes
    ExpectSame(std::string(base::json::kMaxJsonBytes + 1, ' '));
}

}  // namespace
}  // namespace rowferry::records
