// Accounts and token families in one SQLite file. Tokens are kept only as digests.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "sqlite_handle.h"

namespace bexlor::account_service {

inline constexpr const char* ACCOUNT_ACTIVE = "active";

struct AccountRecord {
    std::string id;
    std::string login;      // as the user registered it
    std::string login_key;  // the comparison key; unique
    std::string password_hash;
    std::string status = ACCOUNT_ACTIVE;
    std::int64_t created_at = 0;
};

/// Digests and expiry times of one access and one refresh token issued together. Times are whole
/// seconds and a token still counts in its expiry second, so it lives at least its full lifetime
/// however late in a second it was issued.
struct TokenDigests {
    std::string access_digest;
    std::int64_t access_expires_at = 0;
    std::string refresh_digest;
    std::int64_t refresh_expires_at = 0;
};

/// `Replayed`: a refresh token spent moments ago came back once more; its successor pair stands.
enum class TokenState { Valid, Unknown, Expired, Revoked, Reused, Replayed, AccountInactive };

struct TokenCheck {
    TokenState state = TokenState::Unknown;
    std::string account_id;
    std::string family_id;
    std::string account_status;
    std::string sealed_successor;  // Replayed: what the rotation stored for the spent token
};

/// How a refresh token is spent: the next pair, sealed so that only the holder of the spent
/// token can open it, and how long the spent token may be presented again for that pair.
struct Rotation {
    TokenDigests next;
    std::string sealed_next;
    std::int64_t replay_seconds = 0;
};

class AccountStore {
public:
    /// Opens or creates the database and its schema.
    explicit AccountStore(const std::filesystem::path& path);

    std::optional<AccountRecord> find_by_login_key(const std::string& login_key);
    /// False when the login key is already taken.
    bool insert_account(const AccountRecord& record);
    void update_password_hash(const std::string& account_id, const std::string& password_hash);

    /// A new token family (one sign-in) with its first pair.
    void start_family(const std::string& account_id, std::int64_t now, const TokenDigests& tokens);

    /// Spends a refresh token and stores the next pair in its family. A token spent within the
    /// last `replay_seconds` whose successor is still unused is let through once more (Replayed:
    /// the answer of its rotation may have been lost); any other token spent before revokes the
    /// whole family (Reused), and so does an account that is no longer active.
    TokenCheck rotate_refresh_token(const std::string& refresh_digest, std::int64_t now, const Rotation& rotation);

    TokenCheck check_access_token(const std::string& access_digest, std::int64_t now);

    /// Revokes `family_id`, and the family of `refresh_digest` when it belongs to the same account.
    void revoke_session(const std::string& account_id, const std::string& family_id,
                        const std::optional<std::string>& refresh_digest, std::int64_t now);

    /// Drops tokens past their expiry and families left without live refresh tokens.
    void purge_expired(std::int64_t now);

private:
    void revoke_family_locked(const std::string& family_id, std::int64_t now, const char* reason);
    void insert_tokens_locked(const std::string& family_id, const TokenDigests& tokens);

    std::mutex mutex_;
    SqliteDatabase db_;
};

}  // namespace bexlor::account_service
