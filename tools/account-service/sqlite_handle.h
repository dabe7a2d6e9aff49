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

/// The database's file was deleted or replaced while the service ran: what is written now would
/// go to a file nobody will read again.
class DatabaseFileLost : public std::runtime_error {
public:
    explicit DatabaseFileLost(const std::filesystem::path& path)
        : std::runtime_error("database file gone or replaced: " + path.string()), path_(path) {}
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

class SqliteDatabase {
public:
    explicit SqliteDatabase(const std::filesystem::path& path);

    /// Runs statements without parameters (schema, pragmas).
    void exec(const char* sql);
    sqlite3* get() const { return db_.get(); }
    /// Throws DatabaseFileLost unless the path still names the file that was opened.
    void ensure_same_file() const;

private:
    platform::SqliteConnection db_;
    std::filesystem::path path_;
    std::uint64_t device_ = 0;
    std::uint64_t inode_ = 0;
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

/// Checks the file (ensure_same_file), then BEGIN IMMEDIATE; rolls back unless commit() was called.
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
