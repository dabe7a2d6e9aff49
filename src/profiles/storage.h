// The data of one signed-in account: profile, proxy and folder records (one JSON file per list,
// always saved whole), one directory per profile, and the one-time claim of the data that
// versions without accounts kept at the data root.
#pragma once

#include "profiles/list_file.h"
#include "profiles/record_text_cache.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace bexlor::profiles {

inline constexpr const char* BAD_ACCOUNT_ID_MESSAGE = "Некорректный идентификатор аккаунта.";
inline constexpr const char* BAD_PROFILE_ID_MESSAGE = "Некорректный идентификатор профиля.";
inline constexpr const char* LEGACY_OWNER_FILE = "legacy_profile_owner.json";

/// Whole seconds since the Unix epoch; tests set their own.
using Clock = std::function<std::int64_t()>;
std::int64_t system_clock_seconds();

/// True for one or more ASCII letters, digits, `_` or `-` and nothing else.
bool is_safe_component(std::string_view value);

/// `<data root>/account_data/<trimmed id>`. Creates nothing. Throws std::invalid_argument
/// (BAD_ACCOUNT_ID_MESSAGE) for an empty or unsafe id.
std::filesystem::path account_data_dir(const std::filesystem::path& data_root, std::string_view id);

/// A new `temp/proxy-check-<id>` in `account_dir`; the caller removes it. Only creates
/// directories, so it may run on a worker thread while the lists are being saved.
std::filesystem::path temporary_check_dir(const std::filesystem::path& account_dir);

std::string new_id();
std::string new_profile_id();

/// The store of one storage account. Switching accounts means a new store: nothing here
/// changes after construction except what the last saves wrote.
class ProfileStore {
public:
    /// Throws std::invalid_argument (BAD_ACCOUNT_ID_MESSAGE) for an empty or unsafe account;
    /// surrounding white space is removed. Touches no file.
    ProfileStore(std::filesystem::path data_root, std::string_view account, Clock clock = system_clock_seconds);
    ProfileStore(const ProfileStore&) = delete;
    ProfileStore& operator=(const ProfileStore&) = delete;
    ~ProfileStore();

    const std::string& account() const { return account_; }
    const std::filesystem::path& data_root() const { return data_root_; }
    const std::filesystem::path& account_dir() const { return account_dir_; }
    std::int64_t now() const { return clock_(); }

    /// Creates `profiles/` and `temp/` and an empty array for each missing list file.
    void ensure_storage() const;

    /// The object records of each list. A file that is unreadable or not an array is moved to
    /// `<stem>.broken-<UTC time>.json` and replaced by an empty array (if it cannot be moved,
    /// std::filesystem::filesystem_error and the file stays). Proxy passwords come back plain; one
    /// that cannot be unprotected here is logged without its value and held as unavailable
    /// (see unavailable_password), so that saves write it back as it was stored.
    RecordList load_profiles() const;
    RecordList load_proxies() const;
    RecordList load_folders() const;

    /// Replaces the list file atomically; proxy passwords are written protected. Throws
    /// std::filesystem::filesystem_error, or platform::DataProtectionError when the system
    /// refuses to protect a password; the old file then stays as it was.
    void save_profiles(const RecordList& profiles);
    void save_proxies(const RecordList& proxies);
    void save_folders(const RecordList& folders);

    /// `profiles/<id>`, created if missing. Throws std::invalid_argument (BAD_PROFILE_ID_MESSAGE)
    /// for an empty or unsafe id.
    std::filesystem::path profile_dir(std::string_view profile_id) const;

    /// A new `temp/proxy-check-<id>`; the caller removes it.
    std::filesystem::path temporary_check_dir() const;

    /// Removes `profiles/<id>` with its contents, if present.
    void delete_profile_data(std::string_view profile_id) const;

    /// Gives the legacy data at the data root to this account, once per data root. True when
    /// this call did it, false when it had been done before (by any account).
    bool claim_legacy_storage();

private:
    std::filesystem::path data_root_;
    std::string account_;
    std::filesystem::path account_dir_;
    Clock clock_;
    /// What the last save of each list wrote, so the next save of a long list formats only the
    /// records that changed.
    RecordTextCache saved_[3];
};

/// The store of `account` as sign-in opens it: the legacy claim (once per data root), then the
/// account's directories and files.
std::unique_ptr<ProfileStore> open_store(std::filesystem::path data_root, std::string_view account,
                                         Clock clock = system_clock_seconds);

}  // namespace bexlor::profiles
