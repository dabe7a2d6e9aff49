// Thin RAII wrappers over the SQLite C API: a connection, a prepared statement, a transaction.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/sqlite_handles.h"

namespace bexlor::account_service {

class SqliteError : public std::runtime_error {
public:
    SqliteError(const std::string& what, int code) : std::runtime_error(what), code_(code) {}
    int code() const { return code_; }

private:
    int code_;
};

class SqliteDatabase {
public:
    explicit SqliteDatabase(const std::filesystem::path& path);

    /// Runs statements without parameters (schema, pragmas).
    void exec(const char* sql);
    sqlite3* get() const { return db_.get(); }

private:
    platform::SqliteConnection db_;
};

class SqliteStatement {
public:
    SqliteStatement(const SqliteDatabase& db, std::string_view sql);

    SqliteStatement& bind(int index, std::string_view text);
    SqliteStatement& bind(int index, std::int64_t value);

    /// True while a row is available.
    bool step();
    /// Steps a statement that returns no rows.
    void run();

    std::string text(int column) const;
    std::int64_t integer(int column) const;
    bool is_null(int column) const;

private:
    sqlite3* db_;
    platform::SqliteStatementHandle stmt_;
};

/// BEGIN IMMEDIATE on construction; rolls back unless commit() was called.
class SqliteTransaction {
public:
    explicit SqliteTransaction(SqliteDatabase& db);
    ~SqliteTransaction();
    SqliteTransaction(const SqliteTransaction&) = delete;
    SqliteTransaction& operator=(const SqliteTransaction&) = delete;
    void commit();

private:
    SqliteDatabase& db_;
    bool done_ = false;
};

}  // namespace bexlor::account_service
