/*
 * Keeps an account's record lists as JSON array files and moves data from the data root into the
 * account once. A load makes sure the files exist, clears leftovers of interrupted saves, sets a
 * broken file aside and turns stored passwords into plain ones in memory. A save goes the other
 * way: passwords are sealed while the text is formatted, then the file is replaced in one step.
 * The Kind constants tell the shared helpers which file, password location and text cache belong
 * together. A marker file at the data root, written last, decides whether the claim has been done.
 */
#include "profiles/storage.h"

#include "core/app_logging.h"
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
#include <set>
#include <system_error>

namespace bexlor::profiles {

namespace fs = std::filesystem;

namespace {

/// One list file and the member of its records that holds a proxy config, if any.
struct Kind {
    const char* file_name;
    // Null means the records carry no proxy config, and the password steps then skip the whole
    // list.
    const char* proxy_member;
    std::size_t slot;  // of its saved text
};

// Slots index ProfileStore::saved_, so they must be distinct and below 3; a new list needs a
// larger array there as well.
constexpr Kind PROFILES{"profiles.json", "proxy", 0};
constexpr Kind PROXIES{"proxies.json", "config", 1};
constexpr Kind FOLDERS{"folders.json", nullptr, 2};
constexpr Kind ALL_LISTS[] = {PROFILES, PROXIES, FOLDERS};

// The lists hold proxy hosts and user names: only their user may read them.
constexpr platform::FileAccess LIST_ACCESS = platform::FileAccess::OwnerOnly;

app::Logger& store_log() { return app::get_logger("bexlor"); }

std::string checked_id(std::string_view id, const char* message) {
    // Trimming comes before the test: " a1 " passes and is returned as "a1", while "", "a/b" and
    // ".." throw. The result is therefore one path component without dots or separators.
    const std::string_view trimmed = trim_whitespace(id);
    if (!is_safe_component(trimmed)) throw std::invalid_argument(message);
    return std::string(trimmed);
}

/// The password member of the proxy config that `record` holds under `kind`, if it is text.
template <class R>
R* password_of(R& record, const Kind& kind) {
    // Each level is checked before the next is entered, so an array as config or a number as
    // password gives null and stays as stored. The result points into the record itself: assigning
    // through it changes the list.
    if (kind.proxy_member == nullptr || !record.is_object()) return nullptr;
    const auto config = record.find(kind.proxy_member);
    if (config == record.end() || !config->is_object()) return nullptr;
    const auto password = config->find("password");
    return password != config->end() && password->is_string() ? &*password : nullptr;
}

// Opens the passwords in place, one record at a time. One that cannot be opened is logged and
// marked, and the loop goes on, so a single bad password does not cost the user the rest of the
// list.
void unprotect_passwords(RecordList& records, const Kind& kind, const fs::path& file) {
    if (kind.proxy_member == nullptr) return;
    for (Record& record : records) {
        Record* password = password_of(record, kind);
        if (password == nullptr) continue;
        std::optional<std::string> plain;
        // Stands for the case where unprotect_password returns no value; the exception below
        // replaces it. Both cases leave `plain` without a value and share the fallback branch.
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
            // Logs the file name and record id only, not the stored password text.
            store_log().warning("proxy_password_unreadable file=%s record=%s reason=%s", file.filename(),
                                json_member_text(record, "id"), reason);
        }
    }
}

// No value means there is nothing to seal; callers then pass a null rewrite to the formatter.
// Otherwise the formatter gets the same member that unprotect_passwords opens, so what one
// direction unseals the other seals again.
std::optional<MemberRewrite> password_sealing(const Kind& kind) {
    if (kind.proxy_member == nullptr) return std::nullopt;
    return MemberRewrite{kind.proxy_member, "password", password_at_rest};
}

// The claim's way to write a list: it formats without the store's text cache, unlike save_list.
void write_list(const fs::path& file, const RecordList& records, const Kind& kind) {
    const std::optional<MemberRewrite> sealing = password_sealing(kind);
    platform::replace_file_atomically(file, format_records(records, sealing ? &*sealing : nullptr), LIST_ACCESS);
}

/// Temporary files of saves that a crash interrupted; nothing else writes them.
void remove_stale_temporaries(const fs::path& file) {
    std::error_code ec;
    // A directory that cannot be listed ends the loop, and a file that cannot be removed is
    // skipped: failed cleanup must not stop a load.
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
    // One arm is a temporary, so the conditional yields a new string whose life the reference
    // extends to the end of the function.
    const std::string& reason = list.state == ListFileState::NotArray ? std::string("not_an_array") : list.problem;
    store_log().warning("store_file_broken path=%s backup=%s reason=%s", file, backup, reason);
}

RecordList load_list(const fs::path& account_dir, const Kind& kind) {
    const fs::path file = account_dir / kind.file_name;
    remove_stale_temporaries(file);
    ListFile list = read_list_file(file);
    if (is_broken(list)) {
        // This has to come before the write below, which would otherwise overwrite the only copy.
        // If setting aside throws, the empty array is not written.
        set_aside(file, list);
        platform::replace_file_atomically(file, "[]", LIST_ACCESS);
        return {};
    }
    unprotect_passwords(list.records, kind, file);
    // A member of a local is not moved implicitly on return; without std::move the whole list
    // would be copied.
    return std::move(list.records);
}

// `saved` must be the cache of this same list, since it holds the text of that list's last save.
void save_list(const fs::path& account_dir, const Kind& kind, RecordTextCache& saved, const RecordList& records) {
    const std::optional<MemberRewrite> sealing = password_sealing(kind);
    // The text is complete before the replacement starts, so an exception while sealing a password
    // leaves the old file untouched.
    platform::replace_file_atomically(account_dir / kind.file_name, saved.format(records, sealing ? &*sealing : nullptr),
                                      LIST_ACCESS);
}

/// Appends the records of `legacy` whose id is empty or not yet known.
void merge_into(RecordList& current, RecordList legacy) {
    // Seeded with the current ids first, so the account's own record wins over a legacy one with
    // the same id.
    std::set<std::string> known;
    for (const Record& record : current) {
        std::string id = json_member_text(record, "id");
        if (!id.empty()) known.insert(std::move(id));
    }
    for (Record& record : legacy) {
        std::string id = json_member_text(record, "id");
        // insert also remembers the ids added here, so repeats within the legacy list are dropped
        // too. With current a, b and legacy b, c, c and one without id, the result is a, b, c and
        // the one without id.
        if (!id.empty() && !known.insert(id).second) continue;
        current.push_back(std::move(record));
    }
}

// Reads one side of the claim's merge. A broken account file is set aside because the merged list
// is about to replace it; a broken legacy file stays where it is, as the claim does not write
// there. Either way that side counts as empty.
RecordList read_for_claim(const fs::path& file, const Kind& kind, bool set_aside_broken) {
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
    // Only a move between file systems falls back to copying; other errors, such as denied access,
    // are thrown with both paths.
    if (ec != std::errc::cross_device_link) throw fs::filesystem_error("cannot move", from, to, ec);
    // Links are copied as links instead of being followed. The source is removed only after the
    // copy has returned, so a copy that throws leaves the source in place.
    fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    fs::remove_all(from);
}

}  // namespace

std::int64_t system_clock_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

bool is_safe_component(std::string_view value) {
    if (value.empty()) return false;
    for (char c : value) {
        // Explicit ranges keep the answer independent of the locale. A dot, a slash, a space or
        // any byte of a non-ASCII letter fails.
        const bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                          c == '-';
        if (!safe) return false;
    }
    return true;
}

fs::path account_data_dir(const fs::path& data_root, std::string_view id) {
    return data_root / "account_data" / checked_id(id, BAD_ACCOUNT_ID_MESSAGE);
}

fs::path temporary_check_dir(const fs::path& account_dir) {
    // The fresh id gives every check its own directory, so checks running side by side do not
    // share files.
    const fs::path dir = account_dir / "temp" / ("proxy-check-" + new_id());
    platform::create_private_directories(dir);
    return dir;
}

std::string new_id() { return random_uuid_hex(); }
std::string new_profile_id() { return new_id(); }

// account_dir_ is built from data_root_ and account_, which works because the class declares them
// in that order; moving the declarations would read members not yet constructed.
ProfileStore::ProfileStore(fs::path data_root, std::string_view account, Clock clock)
    : data_root_(std::move(data_root)),
      account_(checked_id(account, BAD_ACCOUNT_ID_MESSAGE)),
      account_dir_(data_root_ / "account_data" / account_),
      clock_(std::move(clock)) {}

ProfileStore::~ProfileStore() = default;

void ProfileStore::ensure_storage() const {
    platform::create_private_directories(account_dir_ / "profiles");
    platform::create_private_directories(account_dir_ / "temp");
    for (const Kind& kind : ALL_LISTS) {
        const fs::path file = account_dir_ / kind.file_name;
        std::error_code ec;
        // symlink_status looks at the link itself, so a list file that is a link with a missing
        // target counts as present and is not replaced.
        if (!fs::exists(fs::symlink_status(file, ec))) platform::replace_file_atomically(file, "[]", LIST_ACCESS);
    }
}

RecordList ProfileStore::load_profiles() const {
    ensure_storage();
    return load_list(account_dir_, PROFILES);
}
RecordList ProfileStore::load_proxies() const {
    ensure_storage();
    return load_list(account_dir_, PROXIES);
}
RecordList ProfileStore::load_folders() const {
    ensure_storage();
    return load_list(account_dir_, FOLDERS);
}

void ProfileStore::save_profiles(const RecordList& profiles) {
    save_list(account_dir_, PROFILES, saved_[PROFILES.slot], profiles);
}
void ProfileStore::save_proxies(const RecordList& proxies) { save_list(account_dir_, PROXIES, saved_[PROXIES.slot], proxies); }
void ProfileStore::save_folders(const RecordList& folders) { save_list(account_dir_, FOLDERS, saved_[FOLDERS.slot], folders); }

fs::path ProfileStore::profile_dir(std::string_view profile_id) const {
    ensure_storage();
    const fs::path dir = account_dir_ / "profiles" / checked_id(profile_id, BAD_PROFILE_ID_MESSAGE);
    platform::create_private_directories(dir);
    return dir;
}

// The namespace is needed: inside the class the plain name finds this member, which takes no
// argument.
fs::path ProfileStore::temporary_check_dir() const { return profiles::temporary_check_dir(account_dir_); }

void ProfileStore::delete_profile_data(std::string_view profile_id) const {
    const fs::path dir = account_dir_ / "profiles" / checked_id(profile_id, BAD_PROFILE_ID_MESSAGE);
    std::error_code ec;
    // A link in place of the directory is removed itself; remove_all does not follow it to its
    // target.
    if (fs::exists(fs::symlink_status(dir, ec))) fs::remove_all(dir);
}

bool ProfileStore::claim_legacy_storage() {
    platform::create_private_directories(data_root_);
    const fs::path marker = data_root_ / LEGACY_OWNER_FILE;
    std::error_code ec;
    // The mere presence of the marker counts, whatever it holds and whichever account wrote it.
    if (fs::exists(fs::symlink_status(marker, ec))) return false;

    platform::create_private_directories(account_dir_ / "profiles");
    for (const Kind& kind : ALL_LISTS) {
        const fs::path account_file = account_dir_ / kind.file_name;
        RecordList merged = read_for_claim(account_file, kind, true);
        // Legacy lists are only read and remain at the data root, so from then on the marker is
        // what keeps them from being merged again.
        merge_into(merged, read_for_claim(data_root_ / kind.file_name, kind, false));
        write_list(account_file, merged, kind);
    }

    const fs::path legacy_profiles = data_root_ / "profiles";
    if (fs::is_directory(legacy_profiles, ec)) {
        for (const fs::directory_entry& entry : fs::directory_iterator(legacy_profiles)) {
            const fs::path target = account_dir_ / "profiles" / entry.path().filename();
            // A directory the account already has wins; the legacy one of the same name stays
            // where it was.
            if (fs::exists(fs::symlink_status(target, ec))) continue;
            move_entry(entry.path(), target);
        }
    }

    nlohmann::ordered_json owner = nlohmann::ordered_json::object();
    owner["account_id"] = account_;
    owner["claimed_at"] = now();
    // Written last: if an earlier step throws, there is no marker and the next call starts over.
    // Legacy records whose ids already reached the account list are then skipped by merge_into.
    platform::replace_file_atomically(marker, format_json(owner), LIST_ACCESS);
    store_log().info("legacy_storage_claimed account=%s", account_);
    return true;
}

std::unique_ptr<ProfileStore> open_store(fs::path data_root, std::string_view account, Clock clock) {
    auto store = std::make_unique<ProfileStore>(std::move(data_root), account, std::move(clock));
    // The result is not needed: false only means that the claim was made earlier.
    store->claim_legacy_storage();
    store->ensure_storage();
    return store;
}

}  // namespace bexlor::profiles
