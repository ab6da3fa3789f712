#pragma once
// The key conversion applied to documents read from the document store. It
// needs nothing of the HTTP stack, so that the records and their caches can
// use it without linking the server.

#include <nlohmann/json.hpp>

#include <string>

#include "base/result.h"
#include "records/object_id.h"

namespace rowferry::records {

// Moves document identifiers to "id": the members of an "_id" document go to
// the top level, an "_id" object id becomes "id"; nested documents and arrays
// are converted by the two helpers below. Never fails.
Status ConvertKeyID(nlohmann::json& data);
// A nested document converted; `data` and `key` are only passed along.
Result<nlohmann::json> ConvertPrimitiveMapToID(nlohmann::json& data, const std::string& key,
                                               const nlohmann::json& value);
// An array with its documents and arrays converted; other elements unchanged.
Result<nlohmann::json> ConvertPrimitiveAToID(nlohmann::json& data, const std::string& key,
                                             const nlohmann::json& val);

}  // namespace rowferry::records
