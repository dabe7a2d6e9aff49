// Per-profile desktop entries on Linux: a launcher named after the profile, with the profile's
// icon in the user's icon theme, that starts it through Bexlor (--start-profile) and groups its
// windows by their own window class.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace bexlor::profiles {
class IconRenderer;
}

namespace bexlor::remote {

/// The icon sizes written into the theme folders.
inline constexpr int DESKTOP_ICON_SIZES[] = {48, 128, 256};

/// `$XDG_DATA_HOME` or `~/.local/share` where desktop entries are the shell's way (Linux);
/// nothing elsewhere.
std::optional<std::filesystem::path> desktop_data_home();

/// The text of a profile's `.desktop` file.
std::string desktop_entry_text(const std::string& profile_name, const std::filesystem::path& program,
                               const std::string& profile_id);

class DesktopEntries {
public:
    /// `data_home` holds `applications/` and `icons/`; `program` is Bexlor's executable.
    DesktopEntries(std::filesystem::path data_home, std::filesystem::path program, const profiles::IconRenderer& renderer);

    std::filesystem::path entry_path(const std::string& profile_id) const;
    std::filesystem::path icon_path(const std::string& profile_id, int size) const;

    /// Writes (or rewrites) the entry and its icons. Throws what writing or drawing throws.
    void write(const std::string& profile_id, const std::string& profile_name, const std::string& color,
               const std::string& icon_text) const;
    /// Removes the entry and its icons; missing files are fine.
    void remove(const std::string& profile_id) const;

private:
    std::filesystem::path data_home_;
    std::filesystem::path program_;
    const profiles::IconRenderer& renderer_;
};

}  // namespace bexlor::remote
