/*
 * Keeps accounts and their token sessions in SQLite. One sign-in makes one row in token_families;
 * its refresh and access tokens are stored by digest and point to that row, so marking the family
 * revoked ends them together. Rotation spends a refresh token and adds the next pair to the same
 * family. Public methods take mutex_ and write inside a transaction; the helpers ending in _locked
 * rely on their caller for both.
 */
#include "account_store.h"

#include "tokens.h"

namespace bexlor::account_service {

namespace {

// Runs at each opening, hence IF NOT EXISTS. Deleting an account cascades to its families and from
// there to their tokens. In refresh_tokens, successor_digest points to the token that replaced a
// spent one, and successor_sealed keeps the new pair for one replay.
constexpr const char* SCHEMA = R"sql(
CREATE TABLE IF NOT EXISTS accounts (
    id TEXT PRIMARY KEY,
    login TEXT NOT NULL,
    login_key TEXT NOT NULL UNIQUE,
    password_hash TEXT NOT NULL,
    status TEXT NOT NULL DEFAULT 'active',
    created_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS token_families (
    id TEXT PRIMARY KEY,
    account_id TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
    created_at INTEGER NOT NULL,
    revoked_at INTEGER,
    revoke_reason TEXT
);
CREATE TABLE IF NOT EXISTS refresh_tokens (
    token_digest TEXT PRIMARY KEY,
    family_id TEXT NOT NULL REFERENCES token_families(id) ON DELETE CASCADE,
    expires_at INTEGER NOT NULL,
    spent_at INTEGER,
    successor_digest TEXT,
    successor_sealed TEXT
);
CREATE TABLE IF NOT EXISTS access_tokens (
    token_digest TEXT PRIMARY KEY,
    family_id TEXT NOT NULL REFERENCES token_families(id) ON DELETE CASCADE,
    expires_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS refresh_tokens_family ON refresh_tokens(family_id);
CREATE INDEX IF NOT EXISTS access_tokens_family ON access_tokens(family_id);
CREATE INDEX IF NOT EXISTS token_families_account ON token_families(account_id);
)sql";

// The indexes follow the column order of the SELECT in find_by_login_key; change both together.
AccountRecord read_account(const SqliteStatement& row) {
    AccountRecord record;
    record.id = row.text(0);
    record.login = row.text(1);
    record.login_key = row.text(2);
    record.password_hash = row.text(3);
    record.status = row.text(4);
    record.created_at = row.integer(5);
    return record;
}

}  // namespace

AccountStore::AccountStore(const std::filesystem::path& path) : db_(path) {
    // WAL lets readers go on while a sign-in writes; NORMAL sync still survives a crash of
    // this process, and only a power cut may lose the last commits.
    db_.exec("PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; PRAGMA foreign_keys = ON;");
    db_.exec(SCHEMA);
    // Databases from before replays were allowed lack the successor columns.
    SqliteStatement columns(db_, "SELECT 1 FROM pragma_table_info('refresh_tokens') WHERE name = 'successor_sealed'");
    // CREATE TABLE IF NOT EXISTS leaves an older table as it is, so the columns are added here.
    // Old rows get NULL in them and cannot be replayed.
    if (!columns.step()) {
        db_.exec("ALTER TABLE refresh_tokens ADD COLUMN successor_digest TEXT;"
                 "ALTER TABLE refresh_tokens ADD COLUMN successor_sealed TEXT;");
    }
}

std::optional<AccountRecord> AccountStore::find_by_login_key(const std::string& login_key) {
    std::lock_guard lock(mutex_);
    SqliteStatement query(db_,
                          "SELECT id, login, login_key, password_hash, status, created_at FROM accounts "
                          "WHERE login_key = ?1");
    query.bind(1, login_key);
    if (!query.step()) return std::nullopt;
    return read_account(query);
}

bool AccountStore::insert_account(const AccountRecord& record) {
    std::lock_guard lock(mutex_);
    SqliteTransaction transaction(db_);
    SqliteStatement insert(db_,
                           "INSERT INTO accounts (id, login, login_key, password_hash, status, created_at) "
                           "VALUES (?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT (login_key) DO NOTHING");
    insert.bind(1, record.id)
        .bind(2, record.login)
        .bind(3, record.login_key)
        .bind(4, record.password_hash)
        .bind(5, record.status)
        .bind(6, record.created_at);
    insert.run();
    // 1 for a new row, 0 when the login was taken and the conflict clause skipped the insert. The
    // lock keeps other store calls from changing the count first.
    const bool inserted = sqlite3_changes(db_.get()) == 1;
    transaction.commit();
    return inserted;
}

void AccountStore::update_password_hash(const std::string& account_id, const std::string& password_hash) {
    std::lock_guard lock(mutex_);
    SqliteTransaction transaction(db_);
    SqliteStatement update(db_, "UPDATE accounts SET password_hash = ?2 WHERE id = ?1");
    update.bind(1, account_id).bind(2, password_hash).run();
    transaction.commit();
}

void AccountStore::start_family(const std::string& account_id, std::int64_t now, const TokenDigests& tokens) {
    std::lock_guard lock(mutex_);
    SqliteTransaction transaction(db_);
    std::string family_id = new_id();
    // The family row goes in first, because the token rows refer to it by foreign key.
    SqliteStatement insert(db_, "INSERT INTO token_families (id, account_id, created_at) VALUES (?1, ?2, ?3)");
    insert.bind(1, family_id).bind(2, account_id).bind(3, now).run();
    insert_tokens_locked(family_id, tokens);
    transaction.commit();
}

TokenCheck AccountStore::rotate_refresh_token(const std::string& refresh_digest, std::int64_t now,
                                              const Rotation& rotation) {
    std::lock_guard lock(mutex_);
    SqliteTransaction transaction(db_);
    // The LEFT JOIN keeps tokens that have no successor yet; for those the last column is NULL and
    // fails the test for 1.
    SqliteStatement query(db_,
                          "SELECT r.family_id, r.expires_at, r.spent_at, f.revoked_at, f.account_id, a.status, "
                          "r.successor_sealed, s.spent_at IS NULL AND s.expires_at >= ?2 "
                          "FROM refresh_tokens r JOIN token_families f ON f.id = r.family_id "
                          "JOIN accounts a ON a.id = f.account_id "
                          "LEFT JOIN refresh_tokens s ON s.token_digest = r.successor_digest "
                          "WHERE r.token_digest = ?1");
    query.bind(1, refresh_digest).bind(2, now);
    // An unknown token ends here with a default TokenCheck and nothing written.
    if (!query.step()) return {};

    TokenCheck check;
    check.family_id = query.text(0);
    check.account_id = query.text(4);
    check.account_status = query.text(5);
    // A spent token may be replayed while its successor is unspent and unexpired, the account
    // active and the window open: with 30 seconds and a token spent at 1000, 1030 still passes and
    // 1031 does not.
    const bool replayable = !query.is_null(2) && rotation.replay_seconds > 0 &&
                            now - query.integer(2) <= rotation.replay_seconds &&
                            !query.is_null(6) && query.integer(7) == 1 && check.account_status == ACCOUNT_ACTIVE;
    // Tested first, so a replay cannot bring back a session that was ended.
    if (!query.is_null(3)) {
        check.state = TokenState::Revoked;
    } else if (replayable) {
        // Once only: the sealed pair goes, so a further copy of the token counts as reuse.
        check.sealed_successor = query.text(6);
        SqliteStatement used(db_, "UPDATE refresh_tokens SET successor_sealed = NULL WHERE token_digest = ?1");
        used.bind(1, refresh_digest).run();
        check.state = TokenState::Replayed;
    } else if (!query.is_null(2)) {
        // Someone holds a copy of a spent token: nobody can tell which holder is legitimate.
        revoke_family_locked(check.family_id, now, "reuse");
        check.state = TokenState::Reused;
    } else if (query.integer(1) < now) {
        // The comparison is strict: a token with expires_at 1000 still works at 1000 and is
        // expired at 1001.
        check.state = TokenState::Expired;
    } else if (check.account_status != ACCOUNT_ACTIVE) {
        revoke_family_locked(check.family_id, now, "account_inactive");
        check.state = TokenState::AccountInactive;
    } else {
        // Spending the old token and adding its successors share one transaction, so either both
        // are stored or neither is.
        SqliteStatement spend(db_,
                              "UPDATE refresh_tokens SET spent_at = ?2, successor_digest = ?3, successor_sealed = ?4 "
                              "WHERE token_digest = ?1");
        spend.bind(1, refresh_digest)
            .bind(2, now)
            .bind(3, rotation.next.refresh_digest)
            .bind(4, rotation.sealed_next)
            .run();
        // The same family again, so one revocation reaches the whole chain.
        insert_tokens_locked(check.family_id, rotation.next);
        check.state = TokenState::Valid;
    }
    // Refusals are committed too, since some of them have just revoked the family.
    transaction.commit();
    return check;
}

// An inactive account does not change the state here; its status goes back in account_status for
// the caller to judge.
TokenCheck AccountStore::check_access_token(const std::string& access_digest, std::int64_t now) {
    std::lock_guard lock(mutex_);
    SqliteStatement query(db_,
                          "SELECT t.family_id, t.expires_at, f.revoked_at, f.account_id, a.status "
                          "FROM access_tokens t JOIN token_families f ON f.id = t.family_id "
                          "JOIN accounts a ON a.id = f.account_id WHERE t.token_digest = ?1");
    query.bind(1, access_digest);
    if (!query.step()) return {};
    TokenCheck check;
    check.family_id = query.text(0);
    check.account_id = query.text(3);
    check.account_status = query.text(4);
    if (!query.is_null(2)) {
        check.state = TokenState::Revoked;
    } else if (query.integer(1) < now) {
        check.state = TokenState::Expired;
    } else {
        check.state = TokenState::Valid;
    }
    return check;
}

void AccountStore::revoke_session(const std::string& account_id, const std::string& family_id,
                                  const std::optional<std::string>& refresh_digest, std::int64_t now) {
    std::lock_guard lock(mutex_);
    SqliteTransaction transaction(db_);
    revoke_family_locked(family_id, now, "logout");
    if (refresh_digest) {
        // The account is matched as well, so a caller cannot end another account's session by
        // sending its refresh token.
        SqliteStatement query(db_,
                              "SELECT f.id FROM refresh_tokens r JOIN token_families f ON f.id = r.family_id "
                              "WHERE r.token_digest = ?1 AND f.account_id = ?2");
        query.bind(1, *refresh_digest).bind(2, account_id);
        // If this is the family revoked above, the second call changes nothing.
        if (query.step()) revoke_family_locked(query.text(0), now, "logout");
    }
    transaction.commit();
}

void AccountStore::purge_expired(std::int64_t now) {
    std::lock_guard lock(mutex_);
    SqliteTransaction transaction(db_);
    SqliteStatement access(db_, "DELETE FROM access_tokens WHERE expires_at < ?1");
    access.bind(1, now).run();
    // Spent tokens stay until they expire, since reuse can be noticed only while the row exists.
    SqliteStatement refresh(db_, "DELETE FROM refresh_tokens WHERE expires_at < ?1");
    refresh.bind(1, now).run();
    // Runs after the expired refresh tokens are gone: a family without any can no longer be
    // renewed. Access tokens left in it are removed by the cascade.
    db_.exec(
        "DELETE FROM token_families WHERE NOT EXISTS "
        "(SELECT 1 FROM refresh_tokens r WHERE r.family_id = token_families.id)");
    transaction.commit();
}

// The condition on revoked_at keeps the time and reason of the first revocation: a family ended by
// "reuse" is not relabelled by a later "logout".
void AccountStore::revoke_family_locked(const std::string& family_id, std::int64_t now, const char* reason) {
    SqliteStatement update(db_,
                           "UPDATE token_families SET revoked_at = ?2, revoke_reason = ?3 "
                           "WHERE id = ?1 AND revoked_at IS NULL");
    update.bind(1, family_id).bind(2, now).bind(3, reason).run();
}

// The family must exist already, and the caller's transaction keeps the pair whole.
void AccountStore::insert_tokens_locked(const std::string& family_id, const TokenDigests& tokens) {
    SqliteStatement refresh(db_, "INSERT INTO refresh_tokens (token_digest, family_id, expires_at) VALUES (?1, ?2, ?3)");
    refresh.bind(1, tokens.refresh_digest).bind(2, family_id).bind(3, tokens.refresh_expires_at).run();
    SqliteStatement access(db_, "INSERT INTO access_tokens (token_digest, family_id, expires_at) VALUES (?1, ?2, ?3)");
    access.bind(1, tokens.access_digest).bind(2, family_id).bind(3, tokens.access_expires_at).run();
}

}  // namespace bexlor::account_service
