// Which account to reopen at the next start. Holds no secret: the token stays in the vault.
#pragma once

#include <filesystem>
#include <optional>

#include "accounts/auth.h"

namespace bexlor::accounts {

class RemoteAccountStore;

/// `<data root>/session/last-account.json`.
std::filesystem::path remembered_account_path();

/// Writes the file atomically. Throws std::filesystem::filesystem_error on failure.
void save_remembered_account(const Account& account, const std::filesystem::path& path = remembered_account_path());

/// The account of a valid file; nothing for a missing, unreadable or invalid one.
std::optional<Account> load_remembered_account(const std::filesystem::path& path = remembered_account_path());

/// Deletes the file; errors are ignored.
void clear_remembered_account(const std::filesystem::path& path = remembered_account_path());

/// Reopens the remembered account at the service. A failed activation deletes the file, unless
/// the account's token was kept because the service gave no verdict on it: then the file stays
/// and the activation's AuthError is raised (the next start tries again).
std::optional<Account> restore_remembered_account(RemoteAccountStore& account_service,
                                                  const std::filesystem::path& path = remembered_account_path());

}  // namespace bexlor::accounts
