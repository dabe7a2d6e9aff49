/*
 * Keeps the profiles, proxies and folders in memory as JSON records and saves them through a
 * ListSaver. A change goes into the list first, then the whole changed list is passed to the
 * saver. Records refer to each other by id alone: a profile holds `proxy_id` and `folder_id`,
 * where empty text means no link, so deleting a proxy or folder must also clear the links to it.
 * Lookups give null for an unknown id, and the methods that change a single record then return
 * without saving. A new or edited profile gets its identity and icon before a list is touched, so
 * a failed drawing leaves the lists as they were.
 */
#include "profiles/profile_book.h"

#include "profiles/profile_identity.h"
#include "profiles/record_normalization.h"
#include "profiles/records.h"

#include <algorithm>
#include <exception>

namespace bexlor::profiles {

namespace {

// Profiles, proxies and folders all keep their id under the same name.
std::string id_of(const Record& record) { return Folder(record).id(); }

// Scans the list from the front and returns a pointer to the first match, const or not as the list
// is. The pointer goes into the list itself, so do not use it after records were added or erased.
template <class List>
auto* find_by_id(List& records, const std::string& id) {
    const auto it = std::find_if(records.begin(), records.end(), [&](const Record& record) { return id_of(record) == id; });
    return it == records.end() ? nullptr : &*it;
}

bool is_selected(const Record& profile) { return Profile(profile).selected(); }

}  // namespace

// Members are initialised in the order the header declares them: `store_` must come before the
// lists loaded from it and before the saver that keeps a reference to it.
ProfileBook::ProfileBook(std::unique_ptr<ProfileStore> store, const IconRenderer& renderer)
    : store_(std::move(store)),
      renderer_(renderer),
      profiles_(store_->load_profiles()),
      proxies_(store_->load_proxies()),
      folders_(store_->load_folders()),
      saves_(std::make_unique<ListSaver>(*store_)) {}

ProfileBook::~ProfileBook() = default;

void ProfileBook::set_save_failure_handler(ListSaver::FailureHandler handler) {
    saves_->set_failure_handler(std::move(handler));
}

void ProfileBook::flush() { saves_->flush(); }

const Record* ProfileBook::profile(const std::string& id) const { return find_by_id(profiles_, id); }
const Record* ProfileBook::proxy(const std::string& id) const { return find_by_id(proxies_, id); }
const Record* ProfileBook::folder(const std::string& id) const { return find_by_id(folders_, id); }
Record* ProfileBook::find_profile(const std::string& id) { return find_by_id(profiles_, id); }
Record* ProfileBook::find_proxy(const std::string& id) { return find_by_id(proxies_, id); }

// A non-empty `proxy_id` settles the answer alone. If its record is gone the result is empty, even
// when the profile still carries its own `proxy` copy; that copy counts only when there is no
// link.
std::optional<Record> ProfileBook::proxy_for_profile(const Profile& profile) const {
    const std::string proxy_id = profile.proxy_id();
    if (!proxy_id.empty()) {
        const Record* linked = proxy(proxy_id);
        return linked != nullptr ? std::optional<Record>(*linked) : std::nullopt;
    }
    if (!has_proxy_copy(profile.json())) return std::nullopt;
    Record legacy = Record::object();
    legacy["id"] = "";
    legacy["name"] = "Legacy";
    legacy["config"] = profile.proxy();
    legacy["last_external_ip"] = profile.last_external_ip();
    return legacy;
}

std::vector<std::string> ProfileBook::selected_ids() const {
    std::vector<std::string> ids;
    for (const Record& each : profiles_) {
        if (is_selected(each)) ids.push_back(id_of(each));
    }
    return ids;
}

std::size_t ProfileBook::selected_count() const {
    return static_cast<std::size_t>(std::count_if(profiles_.begin(), profiles_.end(), is_selected));
}

std::size_t ProfileBook::proxy_users(const std::string& proxy_id) const {
    return static_cast<std::size_t>(std::count_if(profiles_.begin(), profiles_.end(), [&](const Record& each) {
        return Profile(each).proxy_id() == proxy_id;
    }));
}

// Works on a copy, so the stored profile keeps its own `proxy` member. A link to a deleted record,
// or a record without `config`, gives null: a profile with `proxy_id` "p7" and no such proxy is
// launched with `proxy` null.
Record ProfileBook::runtime_profile(const Profile& profile) const {
    Record runtime = profile.json();
    const std::optional<Record> linked = proxy_for_profile(profile);
    runtime["proxy"] = linked && linked->contains("config") ? linked->at("config") : Record(nullptr);
    return runtime;
}

ProxyChoice ProfileBook::proxy_choice(const Record& result) const {
    // A saved proxy chosen in the dialog is used as it is, even when another record has the
    // same line; a typed line finds or creates its record.
    const std::string chosen = Profile(result).proxy_id();
    if (!chosen.empty() && has_proxy_copy(result) && proxy(chosen) != nullptr) return {chosen, std::nullopt};
    // This method is const and adds nothing itself. A record that has to be made comes back in
    // `created`, and the caller adds it to `proxies_` once the rest has succeeded.
    return choose_proxy_record(proxies_, result, store_->now());
}

// The directory is derived from the record's id, so the id must be set before this call. It
// changes the record passed in, not the list.
void ProfileBook::ensure_identity(Record& profile, bool force_icon) const {
    ensure_profile_identity(profile, store_->profile_dir(id_of(profile)), renderer_, force_icon);
}

// Both lists are saved on one `changed` flag, since the pass receives both and a profile's new
// link is of no use without the proxy record it names.
void ProfileBook::normalize() {
    const auto check_identity = [this](Record& profile) {
        return ensure_profile_identity(profile, store_->profile_dir(id_of(profile)), renderer_).changed;
    };
    if (normalize_records(profiles_, proxies_, check_identity, store_->now()).changed) {
        saves_->save(ListKind::Profiles, profiles_);
        saves_->save(ListKind::Proxies, proxies_);
    }
}

// Builds the whole record aside and adds it last. Until `ensure_identity` has returned, neither
// the proxy list nor the profile list has changed, which is what lets an icon failure leave no
// trace in them.
std::string ProfileBook::create_profile(const Record& result) {
    const ProxyChoice proxy = proxy_choice(result);
    Record profile = Record::object();
    profile["id"] = new_profile_id();
    for (const auto& [key, value] : result.items()) profile[key] = value;
    // Set after the copy, so these values win over members of the same name in the result. The
    // `proxy_id` in the result is only a request, which `proxy_choice` has settled by now.
    profile["proxy_id"] = proxy.id;
    profile["selected"] = false;
    profile["created_at"] = store_->now();

    const std::string id = id_of(profile);
    try {
        ensure_identity(profile, true);
    } catch (const std::exception& failure) {
        // No record will point at the directory made for the icon.
        try {
            store_->delete_profile_data(id);
        } catch (const std::exception&) {
        }
        // A failed removal above is swallowed so that the caller learns of the icon error, the
        // reason the profile was not created.
        throw ProfileIconError(failure.what());
    }
    if (proxy.created) {
        proxies_.push_back(*proxy.created);
        saves_->save(ListKind::Proxies, proxies_);
    }
    profiles_.push_back(std::move(profile));
    saves_->save(ListKind::Profiles, profiles_);
    return id;
}

void ProfileBook::edit_profile(const std::string& id, const Record& result) {
    Record* stored = find_profile(id);
    if (stored == nullptr) return;
    const ProxyChoice proxy = proxy_choice(result);
    bool redraw = false;
    // A change in one of these three forces a new icon. If only the folder or the proxy differs,
    // `redraw` stays false and the decision is left to `ensure_profile_identity`.
    for (const char* key : {"name", "window_color", "window_icon_text"}) {
        redraw = redraw || json_member_text(result, key) != json_member_text(*stored, key);
    }
    // The edit is made on a copy, which replaces the record only after the icon succeeded.
    // `stored` is still valid then, because `profiles_` is not resized in between. Members missing
    // from the result, such as `created_at`, keep their stored values.
    Record updated = *stored;
    for (const auto& [key, value] : result.items()) updated[key] = value;
    updated["proxy_id"] = proxy.id;
    try {
        ensure_identity(updated, redraw);
    } catch (const std::exception& failure) {
        throw ProfileIconError(failure.what());
    }
    *stored = std::move(updated);
    if (proxy.created) {
        proxies_.push_back(*proxy.created);
        saves_->save(ListKind::Proxies, proxies_);
    }
    saves_->save(ListKind::Profiles, profiles_);
}

void ProfileBook::delete_profile(const std::string& id) {
    if (profile(id) == nullptr) return;
    store_->delete_profile_data(id);
    std::erase_if(profiles_, [&](const Record& each) { return id_of(each) == id; });
    saves_->save(ListKind::Profiles, profiles_);
}

void ProfileBook::set_selected(const std::vector<std::string>& ids, bool selected) {
    // An id without a record is skipped and the others still take effect.
    for (const std::string& id : ids) {
        if (Record* each = find_profile(id)) (*each)["selected"] = selected;
    }
    saves_->save(ListKind::Profiles, profiles_);
}

void ProfileBook::move_selected(const std::string& folder_id) {
    for (Record& each : profiles_) {
        if (is_selected(each)) each["folder_id"] = folder_id;
    }
    saves_->save(ListKind::Profiles, profiles_);
}

// Only the profile is updated here; the address seen by a linked proxy record is left to the two
// test methods.
void ProfileBook::record_launch(const std::string& id, const std::string& browser_name,
                                const std::string& external_ip, int local_proxy_port) {
    Record* stored = find_profile(id);
    if (stored == nullptr) return;
    (*stored)["browser_engine"] = browser_name;
    (*stored)["last_external_ip"] = external_ip;
    (*stored)["last_proxy_port"] = local_proxy_port;
    saves_->save(ListKind::Profiles, profiles_);
}

void ProfileBook::record_profile_test(const std::string& id, const std::string& external_ip, long long latency_ms) {
    Record* stored = find_profile(id);
    if (stored == nullptr) return;
    (*stored)["last_external_ip"] = external_ip;
    (*stored)["last_proxy_latency_ms"] = latency_ms;
    const std::string proxy_id = Profile(*stored).proxy_id();
    // The latency is named `last_proxy_latency_ms` in a profile but `last_latency_ms` in a proxy
    // record. A profile without a link, or with a link to a deleted proxy, updates only itself.
    if (Record* linked = proxy_id.empty() ? nullptr : find_proxy(proxy_id)) {
        (*linked)["last_external_ip"] = external_ip;
        (*linked)["last_latency_ms"] = latency_ms;
    }
    saves_->save(ListKind::Profiles, profiles_);
    saves_->save(ListKind::Proxies, proxies_);
}

std::string ProfileBook::add_proxy(const Record& result) {
    Record proxy = Record::object();
    proxy["id"] = new_id();
    proxy.update(result);
    proxies_.push_back(std::move(proxy));
    saves_->save(ListKind::Proxies, proxies_);
    // The id is read back from the stored record, because `proxy` was moved from and `update` lets
    // an `id` in the result replace the new one.
    return id_of(proxies_.back());
}

void ProfileBook::update_proxy(const std::string& id, const Record& result) {
    Record* proxy = find_proxy(id);
    if (proxy == nullptr) return;
    proxy->update(result);
    saves_->save(ListKind::Proxies, proxies_);
}

void ProfileBook::record_proxy_check(const std::string& id, const std::string& external_ip, long long latency_ms) {
    Record* proxy = find_proxy(id);
    if (proxy == nullptr) return;
    (*proxy)["last_external_ip"] = external_ip;
    (*proxy)["last_latency_ms"] = latency_ms;
    saves_->save(ListKind::Proxies, proxies_);
}

void ProfileBook::delete_proxy(const std::string& id) {
    if (proxy(id) == nullptr) return;
    // The link, the profile's own copy and the type are reset together. If the `proxy` copy
    // stayed, `proxy_for_profile` would take the profile for one with a legacy proxy and go on
    // using it.
    for (Record& each : profiles_) {
        if (Profile(each).proxy_id() == id) {
            each["proxy_id"] = "";
            each["proxy"] = nullptr;
            each["proxy_type"] = "DIRECT";
        }
    }
    std::erase_if(proxies_, [&](const Record& each) { return id_of(each) == id; });
    saves_->save(ListKind::Profiles, profiles_);
    saves_->save(ListKind::Proxies, proxies_);
}

void ProfileBook::create_folder(const std::string& name) {
    Record folder = Record::object();
    folder["id"] = new_id();
    folder["name"] = name;
    folders_.push_back(std::move(folder));
    saves_->save(ListKind::Folders, folders_);
}

void ProfileBook::rename_folder(const std::string& id, const std::string& name) {
    Record* folder = find_by_id(folders_, id);
    if (folder == nullptr) return;
    (*folder)["name"] = name;
    saves_->save(ListKind::Folders, folders_);
}

void ProfileBook::delete_folder(const std::string& id) {
    if (folder(id) == nullptr) return;
    for (Record& each : profiles_) {
        if (Profile(each).folder_id() == id) each["folder_id"] = "";
    }
    std::erase_if(folders_, [&](const Record& each) { return id_of(each) == id; });
    saves_->save(ListKind::Profiles, profiles_);
    saves_->save(ListKind::Folders, folders_);
}

void ProfileBook::save_all() {
    // All three lists are handed over before the single wait in `flush`.
    saves_->save(ListKind::Profiles, profiles_);
    saves_->save(ListKind::Proxies, proxies_);
    saves_->save(ListKind::Folders, folders_);
    saves_->flush();
}

}  // namespace bexlor::profiles
