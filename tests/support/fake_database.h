#pragma once
// A database double behind sql::Writer, for tests of forwarding jobs without a
// server: tables in memory, written in order, that can be taken down (every
// operation fails as unreachable) or made to refuse every write.

#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sql/writer.h"

namespace rowferry::testing {

class FakeDatabase : public sql::Writer {
  public:
    sql::WriteStatus Insert(const std::string& table, const sql::Row& row) override {
        std::lock_guard lock(mu_);
        if (auto err = fails()) return err;
        tables_[table].push_back(row);
        return std::nullopt;
    }
    sql::WriteStatus Upsert(const std::string& table, const sql::Row& row,
                            const std::string& conflict,
                            const std::vector<std::string>& assign) override {
        std::lock_guard lock(mu_);
        if (auto err = fails()) return err;
        upsert(table, row, conflict, assign);
        return std::nullopt;
    }
    sql::WriteStatus First(const std::string& table, const std::string& column,
                           const sql::Json& value, std::optional<sql::Row>& found) override {
        std::lock_guard lock(mu_);
        if (auto err = fails()) return err;
        found.reset();
        for (const auto& row : tables_[table]) {
            auto it = row.find(column);
            if (it != row.end() && it->second == value) {
                found = row;
                break;
            }
        }
        return std::nullopt;
    }
    sql::WriteStatus UpdateById(const std::string& table, const sql::Json& id,
                                const sql::Row& row) override {
        std::lock_guard lock(mu_);
        if (auto err = fails()) return err;
        for (auto& existing : tables_[table]) {
            auto it = existing.find("id");
            if (it == existing.end() || it->second != id) continue;
            for (const auto& [column, value] : row) {
                if (column != "id") existing[column] = value;
            }
        }
        return std::nullopt;
    }
    // All rows or none, like a transaction.
    sql::WriteStatus Apply(const std::string& table,
                           std::span<const sql::Change> changes) override {
        std::lock_guard lock(mu_);
        if (auto err = fails()) return err;
        for (const auto& c : changes) {
            if (c.conflict != nullptr) {
                upsert(table, *c.row, *c.conflict, *c.assign);
            } else {
                tables_[table].push_back(*c.row);
            }
        }
        return std::nullopt;
    }

    // Down: every operation fails as unreachable; refusing: every one fails as
    // refused by the database. Both messages carry the password "s3cret".
    void Set(bool isDown, bool isRefusing = false) {
        std::lock_guard lock(mu_);
        down_ = isDown;
        refuse_ = isRefusing;
    }
    // The rows of `table`, in the order they were first written.
    std::vector<sql::Row> Rows(const std::string& table) {
        std::lock_guard lock(mu_);
        return tables_[table];
    }
    // How many operations were asked for, failed ones included.
    int Tries() {
        std::lock_guard lock(mu_);
        return tries_;
    }

  private:
    // Counts one try; its error while down or refusing. With mu_ held.
    sql::WriteStatus fails() {
        ++tries_;
        if (down_) return sql::WriteError{"connection refused (password=s3cret)", true};
        if (refuse_) return sql::WriteError{"bad value, password=s3cret"};
        return std::nullopt;
    }
    // Updates the `assign` columns of the row whose `conflict` column matches,
    // or appends the row. With mu_ held.
    void upsert(const std::string& table, const sql::Row& row, const std::string& conflict,
                const std::vector<std::string>& assign) {
        auto& rows = tables_[table];
        const auto key = row.find(conflict);
        for (auto& existing : rows) {
            auto it = existing.find(conflict);
            if (key == row.end() || it == existing.end() || it->second != key->second) continue;
            for (const auto& column : assign) {
                if (auto v = row.find(column); v != row.end()) existing[column] = v->second;
            }
            return;
        }
        rows.push_back(row);
    }

    std::mutex mu_;  // guards all below
    bool down_ = false;
    bool refuse_ = false;
    int tries_ = 0;
    std::map<std::string, std::vector<sql::Row>> tables_;
};

}  // namespace rowferry::testing
