// The accounts database that earlier versions kept locally; only ever read.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace bexlor::accounts {

/// The local id under which an earlier version filed the account with this login, if any.
/// Never fails: a missing or foreign file, a rejected login and database errors give nullopt.
std::optional<std::string> legacy_account_id(const std::filesystem::path& database, const std::string& login);

}  // namespace bexlor::accounts
