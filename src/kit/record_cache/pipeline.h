#pragma once
// Aggregation queries on the kit's document database: a 10-second deadline for
// the whole query, reading included, and the server allowed to use temporary
// disk space. A failure of the cursor while reading ends the query with that
// error rather than with the documents read so far.

#include <bson/bson.h>

#include <chrono>
#include <functional>
#include <vector>

#include "base/result.h"
#include "kit/mongo/mongo.h"
#include "records/bson.h"

namespace rowferry::kit::record_cache {

inline constexpr std::chrono::seconds kPipelineDeadline{10};

// The documents of one aggregation, read in order (the store's cursor).
using Cursor = kit::mongo::Cursor;

// Opens a cursor for `pipeLine` on the collection `name` of the kit's document
// database and hands it to `read`.
Status Aggregate(const char* name, const bson_t& pipeLine,
                 const std::function<Status(Cursor&)>& read);

// Hands every document to `each` in order; the first failure ends the reading.
template <typename F>
Status ForEach(Cursor& cursor, F&& each) {
    while (const bson_t* doc = cursor.Next()) {
        if (auto err = each(doc)) return err;
    }
    return cursor.Err();
}

// A document as a generic document: its members as JSON (records/bson.h) with
// the identifiers moved to "id" by records::ConvertKeyID.
records::Json GenericDocument(const bson_t& doc);

// The documents of the aggregation decoded into T.
template <typename T>
Result<std::vector<T>> Decoded(const char* name, const bson_t& pipeLine) {
    std::vector<T> out;
    auto err = Aggregate(name, pipeLine, [&out](Cursor& cursor) {
        return ForEach(cursor, [&out](const bson_t* doc) -> Status {
            T record;
            if (auto e = records::FromBSON(doc, record)) return e;
            out.push_back(std::move(record));
            return std::nullopt;
        });
    });
    if (err) return *err;
    return out;
}

// The documents of the aggregation as generic documents.
Result<std::vector<records::Json>> Generic(const char* name, const bson_t& pipeLine);

}  // namespace rowferry::kit::record_cache
