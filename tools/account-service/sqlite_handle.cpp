/*
 * Opens a SQLite file, prepares and steps statements against it and scopes write transactions,
 * turning failed result codes into exceptions. The connection remembers the device and inode
 * behind its path, and each transaction compares them with what the path names now before it
 * begins. Statements keep the raw connection pointer, so the SqliteDatabase must outlive them.
 * Parameters are bound first, then rows are stepped, and columns are read while the last step()
 * returned true.
 */
#include "sqlite_handle.h"

#include <sys/stat.h>

namespace bexlor::account_service {

namespace {
[[noreturn]] void fail(sqlite3* db, int code, const std::string& context) {
    // The connection keeps the message of its latest failed call, so this must run before another
    // call on it.
    throw SqliteError(context + ": " + (db ? sqlite3_errmsg(db) : sqlite3_errstr(code)), code);
}
}  // namespace

namespace {

std::optional<struct stat> file_identity(const std::filesystem::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return std::nullopt;
    return info;
}

}  // namespace

SqliteDatabase::SqliteDatabase(const std::filesystem::path& path) : path_(path) {
    sqlite3* opened = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &opened,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
    // SQLite usually hands back a handle even when opening fails; giving it an owner before rc is
    // checked lets the throw below release it.
    db_.reset(opened);
    if (rc != SQLITE_OK) {
        const std::string reason = db_ ? sqlite3_errmsg(get()) : sqlite3_errstr(rc);
        throw SqliteError("cannot open database " + path.string() + ": " + reason, rc);
    }
    // From here on codes can be extended ones, for example 2067 (SQLITE_CONSTRAINT_UNIQUE) instead
    // of 19; masking with 0xFF gives the primary code.
    sqlite3_extended_result_codes(get(), 1);
    sqlite3_busy_timeout(get(), 5000);
    const auto opened_file = file_identity(path);
    if (!opened_file) throw DatabaseFileLost(path);
    device_ = static_cast<std::uint64_t>(opened_file->st_dev);
    inode_ = static_cast<std::uint64_t>(opened_file->st_ino);
}

void SqliteDatabase::ensure_same_file() const {
    const auto now = file_identity(path_);
    // An inode number is unique only within one device, so both values must match.
    if (!now || static_cast<std::uint64_t>(now->st_dev) != device_ || static_cast<std::uint64_t>(now->st_ino) != inode_) {
        throw DatabaseFileLost(path_);
    }
}

void SqliteDatabase::exec(const char* sql) {
    char* error = nullptr;
    int rc = sqlite3_exec(get(), sql, nullptr, nullptr, &error);
    if (rc != SQLITE_OK) {
        std::string message = error ? error : sqlite3_errstr(rc);
        sqlite3_free(error);
        throw SqliteError(message, rc);
    }
}

SqliteStatement::SqliteStatement(const SqliteDatabase& db, std::string_view sql) : db_(db.get()) {
    sqlite3_stmt* prepared = nullptr;
    int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &prepared, nullptr);
    stmt_.reset(prepared);
    if (rc != SQLITE_OK) fail(db_, rc, "prepare");
}

SqliteStatement& SqliteStatement::bind(int index, std::string_view text) {
    // SQLITE_TRANSIENT makes SQLite copy the text, so the view may end before step(). Parameter
    // indexes start at 1.
    int rc = sqlite3_bind_text(stmt_.get(), index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    if (rc != SQLITE_OK) fail(db_, rc, "bind");
    return *this;
}

SqliteStatement& SqliteStatement::bind(int index, std::int64_t value) {
    int rc = sqlite3_bind_int64(stmt_.get(), index, value);
    if (rc != SQLITE_OK) fail(db_, rc, "bind");
    return *this;
}

bool SqliteStatement::step() {
    int rc = sqlite3_step(stmt_.get());
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    fail(db_, rc, "step");
}

void SqliteStatement::run() {
    while (step()) {
    }
}

std::string SqliteStatement::text(int column) const {
    const auto* data = sqlite3_column_text(stmt_.get(), column);
    // Asked after sqlite3_column_text, so the size is that of the UTF-8 form. NULL reads as an
    // empty string; is_null() tells the two apart.
    int size = sqlite3_column_bytes(stmt_.get(), column);
    return data ? std::string(reinterpret_cast<const char*>(data), static_cast<std::size_t>(size)) : std::string();
}

std::int64_t SqliteStatement::integer(int column) const {
    return sqlite3_column_int64(stmt_.get(), column);
}

bool SqliteStatement::is_null(int column) const {
    return sqlite3_column_type(stmt_.get(), column) == SQLITE_NULL;
}

SqliteTransaction::SqliteTransaction(SqliteDatabase& db) : db_(db) {
    db_.ensure_same_file();
    // IMMEDIATE takes the write lock now, so a competing writer is met here, after the busy
    // timeout, and not at a later write.
    db_.exec("BEGIN IMMEDIATE");
}

SqliteTransaction::~SqliteTransaction() {
    // Calls SQLite directly because exec() throws, which a destructor must not do.
    if (!done_) sqlite3_exec(db_.get(), "ROLLBACK", nullptr, nullptr, nullptr);
}

void SqliteTransaction::commit() {
    db_.exec("COMMIT");
    // Reached only if COMMIT succeeded; after a failed one the destructor still rolls back.
    done_ = true;
}

}  // namespace bexlor::account_service
