#pragma once
// A BSON document built from MongoDB extended JSON, freed with the object.

#include <bson/bson.h>
#include <gtest/gtest.h>

#include <string>

namespace rowferry::testing {

struct BsonDoc {
    explicit BsonDoc(const std::string& extended) {
        bson_error_t error;
        doc = bson_new_from_json(reinterpret_cast<const uint8_t*>(extended.data()),
                                 static_cast<ssize_t>(extended.size()), &error);
        EXPECT_NE(doc, nullptr) << error.message;
    }
    ~BsonDoc() { bson_destroy(doc); }
    BsonDoc(const BsonDoc&) = delete;
    BsonDoc& operator=(const BsonDoc&) = delete;
    bson_t* doc;
};

}  // namespace rowferry::testing
