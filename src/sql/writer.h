#pragma once
// The database writer of a forwarding job: the four row operations it needs on
// one database. Pool is the implementation over real databases.

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace rowferry::sql {

using Json = nlohmann::json;
// Column name to value. A value keeps its kind: number, text, boolean, null;
// objects and lists are written as their JSON text.
using Row = std::map<std::string, Json>;

// A failed operation with the database's (or the mapper's) message. When the
// database could not be reached (connection refused, lost or timed out) the
// same operation may succeed later; otherwise the database refused it.
struct WriteError {
    std::string message;
    bool unreachable = false;
    const std::string& text() const { return message; }
};
// An absent error means success.
using WriteStatus = std::optional<WriteError>;

// One row written by Apply: an insert, or, with `conflict` set, the upsert of
// Writer::Upsert on `conflict` assigning `assign`.
struct Change {
    const Row* row = nullptr;
    const std::string* conflict = nullptr;
    const std::vector<std::string>* assign = nullptr;
};

class Writer {
  public:
    virtual ~Writer() = default;

    // One INSERT of the row's columns and values.
    virtual WriteStatus Insert(const std::string& table, const Row& row) = 0;

    // INSERT of the row that, when it collides with an existing row on the
    // column `conflict`, updates that row's `assign` columns instead.
    virtual WriteStatus Upsert(const std::string& table, const Row& row,
                               const std::string& conflict,
                               const std::vector<std::string>& assign) = 0;

    // Sets `found` to the first row, in order of "id", whose `column` equals
    // `value`; to none when no row matches.
    virtual WriteStatus First(const std::string& table, const std::string& column,
                              const Json& value, std::optional<Row>& found) = 0;

    // Sets the row's columns (all but "id") on the row whose "id" is `id`.
    virtual WriteStatus UpdateById(const std::string& table, const Json& id, const Row& row) = 0;

    // Writes the changes in their order in one transaction: every row, or on
    // failure none. Rows of the same columns share statements where the
    // database allows.
    virtual WriteStatus Apply(const std::string& table, std::span<const Change> changes) = 0;

    // Counts one more user of the writer until the handle is released; a pool
    // keeps an idle connection for each user.
    virtual std::shared_ptr<void> Use() { return nullptr; }
};

}  // namespace rowferry::sql
