/*
 * Finds the local id stored for a login in an SQLite file that is opened read-only. The login is
 * first normalized to the key the table is searched by, and the id found must pass the component
 * check before it is handed out. A failed check or database call ends the lookup with nullopt,
 * which lets the caller fall back to another id.
 */
#include "accounts/legacy_accounts.h"

#include <algorithm>
#include <memory>
#include <system_error>

#include "accounts/auth.h"
#include "platform/sqlite_handles.h"
#include "platform/utf8_path.h"

namespace bexlor::accounts {

namespace {

// The id names a directory of the account's data, so only a plain name is taken from the file.
bool safe_component(const std::string& id) {
    // With '.', '/' and '\' left out of the set, an id such as "../x" cannot lead out of its
    // parent directory.
    return !id.empty() && id.size() <= 128 && std::all_of(id.begin(), id.end(), [](unsigned char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    });
}

}  // namespace

std::optional<std::string> legacy_account_id(const std::filesystem::path& database, const std::string& login) {
    std::error_code error;
    if (!std::filesystem::is_regular_file(database, error)) {
        return std::nullopt;
    }
    std::string login_key;
    try {
        login_key = normalize_login(login).second;
    } catch (const AuthError&) {
        return std::nullopt;
    }

    sqlite3* raw = nullptr;
    const std::string path = platform::path_to_utf8(database);
    const int opened = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
    // SQLite can hand back a connection even when opening fails, so it gets its owner before the
    // result is checked.
    platform::SqliteConnection db(raw);
    if (opened != SQLITE_OK) {
        return std::nullopt;
    }
    sqlite3_busy_timeout(db.get(), 1000);

    sqlite3_stmt* raw_statement = nullptr;
    if (sqlite3_prepare_v2(db.get(), "SELECT id FROM accounts WHERE login_key = ?1 LIMIT 1", -1, &raw_statement,
                           nullptr) != SQLITE_OK) {
        return std::nullopt;
    }
    platform::SqliteStatementHandle statement(raw_statement);
    if (sqlite3_bind_text(statement.get(), 1, login_key.data(), static_cast<int>(login_key.size()), SQLITE_TRANSIENT) !=
        SQLITE_OK) {
        return std::nullopt;
    }
    if (sqlite3_step(statement.get()) != SQLITE_ROW) {
        return std::nullopt;
    }
    const auto* text = sqlite3_column_text(statement.get(), 0);
    // Asked for after the text, since fetching the text may convert the value and change its
    // length.
    const int size = sqlite3_column_bytes(statement.get(), 0);
    if (text == nullptr || size <= 0) {
        return std::nullopt;
    }
    std::string id(reinterpret_cast<const char*>(text), static_cast<std::size_t>(size));
    if (!safe_component(id)) {
        return std::nullopt;
    }
    return id;
}

}  // namespace bexlor::accounts
