// Document key conversion and the object id value.
#include <gtest/gtest.h>

#include "records/document_keys.h"

using namespace rowferry;

using nlohmann::json;

namespace {

// The parse result is dereferenced unchecked, so hex must be 24 hex digits.
json Oid(const char* hex) {
    return records::ObjectID::FromHex(hex)->ToJSON();
}

// At the top level a _id holding a document is lifted into its parent and wins over a member of
// the same name: c is 2 afterwards, not 1. Deeper down, as under m, such a _id stays where it is
// and only the object id inside it is renamed.
TEST(ConvertKeyID, Cases) {
    const json a = Oid("64b7f0c2a1b2c3d4e5f60718");
    const json b = Oid("64b7f0c2a1b2c3d4e5f60719");
    struct Case {
        const char* name;
        json in, out;
    } cases[] = {
        {"_id document is lifted",
         {{"_id", {{"a", 1}, {"b", "x"}}}, {"c", true}},
         {{"a", 1}, {"b", "x"}, {"c", true}}},
        {"lifted members replace same names", {{"_id", {{"c", 2}}}, {"c", 1}}, {{"c", 2}}},
        {"_id object id becomes id", {{"_id", a}, {"name", "n"}}, {{"id", a}, {"name", "n"}}},
        {"object ids under other names stay", {{"ref", a}}, {{"ref", a}}},
        {"array of documents",
         {{"_id", a}, {"items", json::array({{{"_id", b}, {"v", 1}}, {{"_id", a}}})}},
         {{"id", a}, {"items", json::array({{{"id", b}, {"v", 1}}, {{"id", a}}})}}},
        {"nested arrays and documents",
         {{"m", {{"_id", {{"_id", a}}}, {"list", json::array({json::array({{{"_id", b}}, b})})}}}},
         {{"m", {{"_id", {{"id", a}}}, {"list", json::array({json::array({{{"id", b}}, b})})}}}}},
        {"plain values unchanged",
         {{"n", 1}, {"s", "t"}, {"z", nullptr}},
         {{"n", 1}, {"s", "t"}, {"z", nullptr}}},
    };
    for (auto& c : cases) {
        // Works on a copy because the conversion rewrites its argument in place.
        json doc = c.in;
        EXPECT_FALSE(records::ConvertKeyID(doc)) << c.name;
        EXPECT_EQ(doc, c.out) << c.name << ": " << doc.dump();
    }
}

TEST(ConvertKeyID, HelpersConvertWithoutTouchingTheirInput) {
    json data = json::object();
    json array = json::array({{{"_id", Oid("000000000000000000000001")}}, 3});
    auto converted = records::ConvertPrimitiveAToID(data, "k", array);
    // The result comes back as a new array, while both the source array and the data argument keep
    // their content.
    ASSERT_TRUE(converted);
    EXPECT_TRUE((*converted)[0].contains("id"));
    EXPECT_EQ((*converted)[1], 3);
    EXPECT_TRUE(array[0].contains("_id"));
    EXPECT_EQ(data, json::object());
}

TEST(ObjectID, HexRoundTripAndRecognition) {
    auto id = records::ObjectID::FromHex("64B7F0C2A1B2C3D4E5F60718");
    ASSERT_TRUE(id);
    // Upper case digits are accepted, but the text form is lower case.
    EXPECT_EQ(id->Hex(), "64b7f0c2a1b2c3d4e5f60718");
    EXPECT_TRUE(records::ObjectID::IsObjectID(id->ToJSON()));
    EXPECT_EQ(records::ObjectID::FromJSON(id->ToJSON()), id);
    // Too short here; the next one has the right length but starts with letters that are not hex
    // digits.
    EXPECT_FALSE(records::ObjectID::FromHex("64b7"));
    EXPECT_FALSE(records::ObjectID::FromHex("zzb7f0c2a1b2c3d4e5f60718"));
    EXPECT_FALSE(records::ObjectID::IsObjectID(json::binary({1, 2, 3}, 7)));
    // A string is not an object id, even one that FromHex would parse.
    EXPECT_FALSE(records::ObjectID::IsObjectID("64b7f0c2a1b2c3d4e5f60718"));
}

}  // namespace
