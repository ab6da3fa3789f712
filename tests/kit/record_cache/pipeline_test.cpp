/*
 * Checks how BSON documents turn into JSON and what pipeline lookups answer when no database is
 * open. The conversion tests build a BSON document from extended JSON and compare the whole
 * result, so an extra or a missing field fails them.
 */
#include "kit/record_cache/pipeline.h"

#include <gtest/gtest.h>

#include "kit/record_cache/record_cache.h"
#include "support/bson.h"

namespace rowferry::kit::record_cache {
namespace {

using records::Json;
using records::ObjectID;
using testing::BsonDoc;

// Dereferences the parse result unchecked, so `hex` must be a valid identifier.
Json Oid(const char* hex) {
    return ObjectID::FromHex(hex)->ToJSON();
}

TEST(GenericDocuments, IdentifiersMoveToIdAtEveryLevel) {
    BsonDoc d(R"({"_id": {"$oid": "5f0000000000000000000001"}, "name": "pump",
              "tags": [{"_id": {"$oid": "5f0000000000000000000002"}, "v": 1}],
              "device": {"_id": {"$oid": "5f0000000000000000000003"},
                         "model": {"$oid": "5f0000000000000000000004"}},
              "at": {"$date": {"$numberLong": "1600000000000"}}})");
    // Only the key `_id` is renamed: the identifier under `model` keeps its key, and the date
    // stays in extended JSON form.
    Json expected = {
        {"id", Oid("5f0000000000000000000001")},
        {"name", "pump"},
        {"tags", {{{"id", Oid("5f0000000000000000000002")}, {"v", 1}}}},
        {"device",
         {{"id", Oid("5f0000000000000000000003")}, {"model", Oid("5f0000000000000000000004")}}},
        {"at", {{"$date", {{"$numberLong", "1600000000000"}}}}}};
    EXPECT_EQ(GenericDocument(*d.doc), expected);
}

// The fields of an embedded `_id` document join those beside it, and no `id` key remains.
TEST(GenericDocuments, AnIdDocumentIsLiftedToTheTop) {
    BsonDoc d(R"({"_id": {"a": 1, "b": "x"}, "c": true})");
    EXPECT_EQ(GenericDocument(*d.doc), (Json{{"a", 1}, {"b", "x"}, {"c", true}}));
}

TEST(Pipelines, WithoutTheDocumentStoreFail) {
    BsonDoc pipeline(R"({"0": {"$match": {}}})");
    auto models = ModelLogic.FindByPipeline(*pipeline.doc);
    ASSERT_FALSE(models.ok());
    EXPECT_EQ(models.error().text(), "mongo: no database");
    EXPECT_FALSE(UserLogic.FindBsonMByPipeline(*pipeline.doc).ok());
}

}  // namespace
}  // namespace rowferry::kit::record_cache
