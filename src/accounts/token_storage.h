// The vault of refresh tokens, one per account, never in the clear on disk.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>

namespace bexlor::accounts {

/// Raised for an account id that has no letter or digit left to name its entry.
class InvalidAccountId : public std::invalid_argument {
public:
    InvalidAccountId() : std::invalid_argument("Invalid account id.") {}
};

/// The account id with everything but Unicode letters and digits removed; throws InvalidAccountId
/// when nothing is left.
std::string safe_account_id(const std::string& account_id);

/// Sealed files `<root>/<safe id>.refresh.dpapi` where the system can seal data for the user
/// (Windows, Linux); the keychain elsewhere (macOS). Keeps no state besides its root.
class ProtectedTokenStore {
public:
    /// `<data root>/credentials`.
    ProtectedTokenStore();
    explicit ProtectedTokenStore(std::filesystem::path root);

    /// Replaces the account's token. Throws on a storage failure.
    void save(const std::string& account_id, const std::string& refresh_token) const;
    /// The account's token, or "" when there is none or it cannot be read.
    std::string load(const std::string& account_id) const;
    /// Forgets the account's token; storage errors are ignored.
    void remove(const std::string& account_id) const;

    const std::filesystem::path& root() const { return root_; }
    std::filesystem::path token_path(const std::string& account_id) const;

private:
    std::filesystem::path root_;
};

/// Keychain service name of the refresh-token items.
std::string keychain_service();

}  // namespace bexlor::accounts
