// Per-profile desktop entries on Linux: a launcher named after the profile, with the profile's
// icon in the user's icon theme, that starts it through Bexlor (--start-profile) and groups its
// windows by their own window class.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace bexlor::profiles {
class IconRenderer;
}

namespace bexlor::remote {

/// The icon sizes written into the theme folders.
inline constexpr int DESKTOP_ICON_SIZES[] = {48, 128, 256};

/// `$XDG_DATA_HOME` or `~/.local/share` where desktop entries are the shell's way (Linux);
/// nothing elsewhere.
std::optional<std::filesystem::path> desktop_data_home();

/// What a profile's entry and icons are made of.
struct DesktopProfile {
    std::string id;
    std::string name;
    std::string color;
    std::string icon_text;
};

/// The text of a profile's `.desktop` file. `owner` names the profile list the entry belongs to,
/// so that one account's clean-up never takes another account's entries.
std::string desktop_entry_text(const DesktopProfile& profile, const std::filesystem::path& program,
                               const std::string& owner);

/// What `sync` did, for the log.
struct DesktopSyncReport {
    std::size_t written = 0;
    std::size_t removed = 0;
    std::size_t failed = 0;
};

class DesktopEntries {
public:
    /// `data_home` holds `applications/` and `icons/`; `program` is Bexlor's executable; `owner`
    /// is the same text for every entry of one account's profiles.
    DesktopEntries(std::filesystem::path data_home, std::filesystem::path program, std::string owner,
                   const profiles::IconRenderer& renderer);

    std::filesystem::path entry_path(const std::string& profile_id) const;
    std::filesystem::path icon_path(const std::string& profile_id, int size) const;

    /// Writes (or rewrites) the entry and its icons. Throws what writing or drawing throws.
    void write(const DesktopProfile& profile) const;
    /// Removes the entry and its icons; missing files are fine.
    void remove(const std::string& profile_id) const;

    /// Brings this owner's entries in step with `profiles`: writes those missing, stale or
    /// without an icon, and removes this owner's entries of profiles no longer listed. Entries
    /// of other owners, and files that are not ours, stay. A failed entry does not stop the rest.
    DesktopSyncReport sync(const std::vector<DesktopProfile>& profiles) const;

private:
    bool up_to_date(const DesktopProfile& profile) const;

    std::filesystem::path data_home_;
    std::filesystem::path program_;
    std::string owner_;
    const profiles::IconRenderer& renderer_;
};

}  // namespace bexlor::remote
