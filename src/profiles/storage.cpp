#include "profiles/storage.h"

#include "app/app_logging.h"
#include "app/app_paths.h"
#include "platform/data_protection.h"
#include "platform/atomic_file.h"
#include "platform/private_files.h"
#include "profiles/json_text.h"
#include "profiles/proxy_password.h"
#include "profiles/random_ids.h"
#include "profiles/record_text_cache.h"
#include "profiles/text_utils.h"

#include <chrono>
#include <iterator>
#include <mutex>
#include <set>
#include <system_error>

namespace bexlor::profiles {

namespace fs = std::filesystem;

namespace {

/// One list file and the member of its records that holds a proxy config, if any.
struct ListKind {
    const char* file_name;
    const char* proxy_member;
    std::size_t slot;  // of its saved text
};

constexpr ListKind PROFILES{"profiles.json", "proxy", 0};
constexpr ListKind PROXIES{"proxies.json", "config", 1};
constexpr ListKind FOLDERS{"folders.json", nullptr, 2};
constexpr ListKind ALL_LISTS[] = {PROFILES, PROXIES, FOLDERS};

// The lists hold proxy hosts and user names: only their user may read them.
constexpr platform::FileAccess LIST_ACCESS = platform::FileAccess::OwnerOnly;

std::mutex account_mutex;
std::string current_account;

app::Logger& store_log() { return app::get_logger("bexlor"); }

std::string checked_id(std::string_view id, const char* message) {
    const std::string_view trimmed = trim_text(id);
    if (!is_safe_component(trimmed)) throw std::invalid_argument(message);
    return std::string(trimmed);
}

fs::path data_root() { return app::user_data_dir(); }

/// The password member of the proxy config that `record` holds under `kind`, if it is text.
template <class R>
R* password_of(R& record, const ListKind& kind) {
    if (kind.proxy_member == nullptr || !record.is_object()) return nullptr;
    const auto config = record.find(kind.proxy_member);
    if (config == record.end() || !config->is_object()) return nullptr;
    const auto password = config->find("password");
    return password != config->end() && password->is_string() ? &*password : nullptr;
}

void unprotect_passwords(RecordList& records, const ListKind& kind, const fs::path& file) {
    if (kind.proxy_member == nullptr) return;
    for (Record& record : records) {
        Record* password = password_of(record, kind);
        if (password == nullptr) continue;
        std::optional<std::string> plain;
        const char* reason = "foreign_or_damaged";
        try {
            plain = unprotect_password(password->get_ref<const std::string&>());
        } catch (const platform::DataProtectionError&) {
            reason = "protection_unavailable";
        }
        if (plain) {
            *password = std::move(*plain);
        } else {
            // Nothing opens it here, yet the key may come back: keep it to be written back as it
            // was, while the proxy is used without a password.
            *password = unavailable_password(password->get_ref<const std::string&>());
            store_log().warning("proxy_password_unreadable file=%s record=%s reason=%s", file.filename().string(),
                                json_member_text(record, "id"), reason);
        }
    }
}

std::optional<MemberRewrite> password_sealing(const ListKind& kind) {
    if (kind.proxy_member == nullptr) return std::nullopt;
    return MemberRewrite{kind.proxy_member, "password", password_at_rest};
}

void write_list(const fs::path& file, const RecordList& records, const ListKind& kind) {
    const std::optional<MemberRewrite> sealing = password_sealing(kind);
    platform::replace_file_atomically(file, format_records(records, sealing ? &*sealing : nullptr), LIST_ACCESS);
}

/// What the last save of a list wrote, so the next save of a long list formats only the
/// records that changed.
struct SavedText {
    std::mutex mutex;
    fs::path file;
    RecordTextCache texts;
};

SavedText& saved_text(const ListKind& kind) {
    static SavedText lists[std::size(ALL_LISTS)];
    return lists[kind.slot];
}

/// Temporary files of saves that a crash interrupted; nothing else writes them.
void remove_stale_temporaries(const fs::path& file) {
    std::error_code ec;
    for (fs::directory_iterator it(file.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
        if (platform::is_temporary_name_for(file, it->path())) {
            std::error_code ignored;
            fs::remove(it->path(), ignored);
        }
    }
}

/// A file that is not a readable array of records: saving over it would destroy whatever it
/// holds, so it is set aside first.
bool is_broken(const ListFile& list) {
    return list.state == ListFileState::Unreadable || list.state == ListFileState::NotArray;
}

void set_aside(const fs::path& file, const ListFile& list) {
    const fs::path backup = set_aside_broken_file(file);
    const std::string& reason = list.state == ListFileState::NotArray ? std::string("not_an_array") : list.problem;
    store_log().warning("store_file_broken path=%s backup=%s reason=%s", file, backup, reason);
}

RecordList load_list(const ListKind& kind) {
    ensure_storage();
    const fs::path file = account_data_dir() / kind.file_name;
    remove_stale_temporaries(file);
    ListFile list = read_list_file(file);
    if (is_broken(list)) {
        set_aside(file, list);
        platform::replace_file_atomically(file, "[]", LIST_ACCESS);
        return {};
    }
    unprotect_passwords(list.records, kind, file);
    return std::move(list.records);
}

void save_list(const ListKind& kind, const RecordList& records) {
    const fs::path file = account_data_dir() / kind.file_name;
    SavedText& saved = saved_text(kind);
    std::lock_guard lock(saved.mutex);
    if (saved.file != file) {
        saved.texts = {};
        saved.file = file;
    }
    const std::optional<MemberRewrite> sealing = password_sealing(kind);
    platform::replace_file_atomically(file, saved.texts.format(records, sealing ? &*sealing : nullptr), LIST_ACCESS);
}

/// Appends the records of `legacy` whose id is empty or not yet known.
void merge_into(RecordList& current, RecordList legacy) {
    std::set<std::string> known;
    for (const Record& record : current) {
        std::string id = json_member_text(record, "id");
        if (!id.empty()) known.insert(std::move(id));
    }
    for (Record& record : legacy) {
        std::string id = json_member_text(record, "id");
        if (!id.empty() && !known.insert(id).second) continue;
        current.push_back(std::move(record));
    }
}

RecordList read_for_claim(const fs::path& file, const ListKind& kind, bool set_aside_broken) {
    ListFile list = read_list_file(file);
    if (is_broken(list)) {
        if (set_aside_broken) set_aside(file, list);
        return {};
    }
    unprotect_passwords(list.records, kind, file);
    return std::move(list.records);
}

void move_entry(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    fs::rename(from, to, ec);
    if (!ec) return;
    if (ec != std::errc::cross_device_link) throw fs::filesystem_error("cannot move", from, to, ec);
    fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    fs::remove_all(from);
}

std::int64_t now_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

bool is_safe_component(std::string_view value) {
    if (value.empty()) return false;
    for (char c : value) {
        const bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                          c == '-';
        if (!safe) return false;
    }
    return true;
}

void set_active_account(std::string_view id) {
    std::string checked = checked_id(id, BAD_ACCOUNT_ID_MESSAGE);
    std::lock_guard lock(account_mutex);
    current_account = std::move(checked);
}

std::string active_account() {
    std::lock_guard lock(account_mutex);
    return current_account;
}

fs::path account_data_dir(std::optional<std::string_view> id) {
    std::string account;
    if (id) {
        account = checked_id(*id, BAD_ACCOUNT_ID_MESSAGE);
    } else {
        account = active_account();
        if (account.empty()) throw StorageStateError(NO_ACCOUNT_MESSAGE);
    }
    return data_root() / "account_data" / account;
}

void ensure_storage() {
    const fs::path root = account_data_dir();
    platform::create_private_directories(root / "profiles");
    platform::create_private_directories(root / "temp");
    for (const ListKind& kind : ALL_LISTS) {
        const fs::path file = root / kind.file_name;
        std::error_code ec;
        if (!fs::exists(fs::symlink_status(file, ec))) platform::replace_file_atomically(file, "[]", LIST_ACCESS);
    }
}

RecordList load_profiles() { return load_list(PROFILES); }
RecordList load_proxies() { return load_list(PROXIES); }
RecordList load_folders() { return load_list(FOLDERS); }

void save_profiles(const RecordList& profiles) { save_list(PROFILES, profiles); }
void save_proxies(const RecordList& proxies) { save_list(PROXIES, proxies); }
void save_folders(const RecordList& folders) { save_list(FOLDERS, folders); }

std::string new_id() { return random_uuid_hex(); }
std::string new_profile_id() { return new_id(); }

fs::path profile_dir(std::string_view profile_id) {
    ensure_storage();
    const fs::path dir = account_data_dir() / "profiles" / checked_id(profile_id, BAD_PROFILE_ID_MESSAGE);
    platform::create_private_directories(dir);
    return dir;
}

fs::path temporary_check_dir() {
    // Only directories are created here: this runs on the proxy-check worker thread while the
    // GUI thread may be saving the lists.
    const fs::path dir = account_data_dir() / "temp" / ("proxy-check-" + new_id());
    platform::create_private_directories(dir);
    return dir;
}

void delete_profile_data(std::string_view profile_id) {
    const std::string id = checked_id(profile_id, BAD_PROFILE_ID_MESSAGE);
    const fs::path dir = account_data_dir() / "profiles" / id;
    std::error_code ec;
    if (fs::exists(fs::symlink_status(dir, ec))) fs::remove_all(dir);
}

bool claim_legacy_storage(std::string_view id) {
    const fs::path account_dir = account_data_dir(id);
    const fs::path root = data_root();
    platform::create_private_directories(root);
    const fs::path marker = root / LEGACY_OWNER_FILE;
    std::error_code ec;
    if (fs::exists(fs::symlink_status(marker, ec))) return false;

    platform::create_private_directories(account_dir / "profiles");
    for (const ListKind& kind : ALL_LISTS) {
        const fs::path account_file = account_dir / kind.file_name;
        RecordList merged = read_for_claim(account_file, kind, true);
        merge_into(merged, read_for_claim(root / kind.file_name, kind, false));
        write_list(account_file, merged, kind);
    }

    const fs::path legacy_profiles = root / "profiles";
    if (fs::is_directory(legacy_profiles, ec)) {
        for (const fs::directory_entry& entry : fs::directory_iterator(legacy_profiles)) {
            const fs::path target = account_dir / "profiles" / entry.path().filename();
            if (fs::exists(fs::symlink_status(target, ec))) continue;
            move_entry(entry.path(), target);
        }
    }

    nlohmann::ordered_json owner = nlohmann::ordered_json::object();
    owner["account_id"] = checked_id(id, BAD_ACCOUNT_ID_MESSAGE);
    owner["claimed_at"] = now_seconds();
    platform::replace_file_atomically(marker, format_json(owner), LIST_ACCESS);
    store_log().info("legacy_storage_claimed account=%s", owner["account_id"].get<std::string>());
    return true;
}

}  // namespace bexlor::profiles
