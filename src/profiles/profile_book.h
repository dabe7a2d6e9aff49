// The signed-in account's profiles, proxies and folders as the main window works on them: the
// three lists, lookups, and every change, each handed to the store's writer at once.
#pragma once

#include "profiles/list_file.h"
#include "profiles/list_saver.h"
#include "profiles/record_normalization.h"
#include "profiles/records.h"
#include "profiles/storage.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace bexlor::profiles {

class IconRenderer;

/// The profile's icon could not be drawn; nothing was changed.
class ProfileIconError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class ProfileBook {
public:
    /// Loads the three lists of `store`'s account. `renderer` outlives the book.
    ProfileBook(std::unique_ptr<ProfileStore> store, const IconRenderer& renderer);
    ~ProfileBook();

    ProfileStore& store() { return *store_; }
    const ProfileStore& store() const { return *store_; }
    const RecordList& profiles() const { return profiles_; }
    const RecordList& proxies() const { return proxies_; }
    const RecordList& folders() const { return folders_; }

    const Record* profile(const std::string& id) const;
    const Record* proxy(const std::string& id) const;
    const Record* folder(const std::string& id) const;
    /// The linked proxy record, or for a profile without a link but with its own `proxy` copy a
    /// stand-alone value named "Legacy" with an empty `id`; none otherwise.
    std::optional<Record> proxy_for_profile(const Profile& profile) const;
    /// Ids of the ticked profiles, in list order, whatever the window shows.
    std::vector<std::string> selected_ids() const;
    std::size_t selected_count() const;
    /// How many profiles link the proxy.
    std::size_t proxy_users(const std::string& proxy_id) const;
    /// The copy of a profile handed to a launch: its `proxy` is its proxy's config, or null.
    Record runtime_profile(const Profile& profile) const;

    /// Brings records of older versions to the current form (ids, links to proxy records,
    /// kinds, identities) and saves the profiles and proxies when anything changed.
    void normalize();

    /// A new profile from the profile dialog's result (its `proxy_id`, when given, names the
    /// saved proxy to use). Throws ProfileIconError when its icon
    /// cannot be drawn (nothing is added); returns its id.
    std::string create_profile(const Record& result);
    /// Applies the dialog's result to the profile; the icon is drawn anew when the name or
    /// its looks change. Throws ProfileIconError (the record stays as it was).
    void edit_profile(const std::string& id, const Record& result);
    /// Removes the profile's directory, then its record. A directory that cannot be removed
    /// throws std::filesystem::filesystem_error and the record stays.
    void delete_profile(const std::string& id);
    void set_selected(const std::vector<std::string>& ids, bool selected);
    /// Moves every ticked profile into `folder_id` (empty: no folder).
    void move_selected(const std::string& folder_id);
    void record_launch(const std::string& id, const std::string& browser_name, const std::string& external_ip,
                       int local_proxy_port);
    /// A successful proxy test of a profile: the profile and its linked proxy record.
    void record_profile_test(const std::string& id, const std::string& external_ip, long long latency_ms);

    /// A proxy record with a new id and the proxy dialog's result; returns the id.
    std::string add_proxy(const Record& result);
    void update_proxy(const std::string& id, const Record& result);
    void record_proxy_check(const std::string& id, const std::string& external_ip, long long latency_ms);
    /// The profiles that use the proxy go direct; running browsers are not the book's concern.
    void delete_proxy(const std::string& id);

    void create_folder(const std::string& name);
    void rename_folder(const std::string& id, const std::string& name);
    /// The folder's profiles move to "no folder".
    void delete_folder(const std::string& id);

    /// Writes all three lists and waits until they are on disk; throws a failed write.
    void save_all();
    /// Waits until every change so far is on disk; throws a write that failed again.
    void flush();
    /// Told, on the writing thread, of a write that failed.
    void set_save_failure_handler(ListSaver::FailureHandler handler);

private:
    Record* find_profile(const std::string& id);
    Record* find_proxy(const std::string& id);
    void ensure_identity(Record& profile, bool force_icon) const;
    ProxyChoice proxy_choice(const Record& result) const;

    std::unique_ptr<ProfileStore> store_;
    const IconRenderer& renderer_;
    RecordList profiles_;
    RecordList proxies_;
    RecordList folders_;
    /// Last, so it has written everything before the store goes.
    std::unique_ptr<ListSaver> saves_;
};

}  // namespace bexlor::profiles
