// The data of the signed-in account: profile, proxy and folder records (one JSON file per
// list, always saved whole), one directory per profile, and the one-time claim of the data
// that versions without accounts kept at the data root.
#pragma once

#include "profiles/list_file.h"

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace bexlor::profiles {

/// An operation that needs a storage account while none is set.
class StorageStateError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

inline constexpr const char* NO_ACCOUNT_MESSAGE = "Сначала необходимо войти в аккаунт.";
inline constexpr const char* BAD_ACCOUNT_ID_MESSAGE = "Некорректный идентификатор аккаунта.";
inline constexpr const char* BAD_PROFILE_ID_MESSAGE = "Некорректный идентификатор профиля.";
inline constexpr const char* LEGACY_OWNER_FILE = "legacy_profile_owner.json";

/// True for one or more ASCII letters, digits, `_` or `-` and nothing else.
bool is_safe_component(std::string_view value);

/// Makes the trimmed `id` the storage account. Throws std::invalid_argument
/// (BAD_ACCOUNT_ID_MESSAGE) for an empty or unsafe id; the previous account then stays.
void set_active_account(std::string_view id);

/// The storage account; empty while none is set. Safe from any thread.
std::string active_account();

/// `<data root>/account_data/<id>`, for the storage account when `id` is not given.
/// Creates nothing. Throws std::invalid_argument or StorageStateError.
std::filesystem::path account_data_dir(std::optional<std::string_view> id = std::nullopt);

/// Creates `profiles/` and `temp/` and an empty array for each missing list file.
void ensure_storage();

/// The object records of each list. An unreadable file is moved to `<stem>.broken.json` and
/// replaced by an empty array (if it cannot be moved, std::filesystem::filesystem_error and the
/// file stays); a file that is not an array reads as empty and stays as it is. Proxy passwords
/// come back plain; one that cannot be unprotected here is left out and logged without its value.
RecordList load_profiles();
RecordList load_proxies();
RecordList load_folders();

/// Replaces the list file atomically; proxy passwords are written protected.
/// Throws std::filesystem::filesystem_error, or platform::DataProtectionError when the system
/// refuses to protect a password; the old file then stays as it was.
void save_profiles(const RecordList& profiles);
void save_proxies(const RecordList& proxies);
void save_folders(const RecordList& folders);

std::string new_id();
std::string new_profile_id();

/// `profiles/<id>` of the storage account, created if missing. Throws std::invalid_argument
/// (BAD_PROFILE_ID_MESSAGE) for an empty or unsafe id.
std::filesystem::path profile_dir(std::string_view profile_id);

/// A new `temp/proxy-check-<id>`; the caller removes it. Safe from a worker thread.
std::filesystem::path temporary_check_dir();

/// Removes `profiles/<id>` with its contents, if present.
void delete_profile_data(std::string_view profile_id);

/// Gives the legacy data at the data root to account `id`, once per data root. True when this
/// call did it, false when it had been done before.
bool claim_legacy_storage(std::string_view id);

}  // namespace bexlor::profiles
