// The identity a profile shows in the OS shell: colour, icon text, application IDs, browser
// registration names, and the multi-size icon file. No Qt here: images come from an IconRenderer.
#pragma once

#include <nlohmann/json.hpp>

#include <array>
#include <cstddef>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace bexlor::profiles {

inline constexpr const char* DEFAULT_PROFILE_COLOR = "#7C3AED";
inline constexpr int IDENTITY_VERSION = 3;
inline constexpr const char* ICON_RELATIVE_PATH = "identity/profile.ico";
inline constexpr std::size_t MAX_ICON_TEXT_LENGTH = 8;
inline constexpr std::size_t ICON_TEXT_LINE_LENGTH = 4;
inline constexpr const char* TASKBAR_IDENTITY_REVISION = "I7";
inline constexpr std::array<int, 7> ICON_SIZES = {16, 24, 32, 48, 64, 128, 256};
inline constexpr const char* FALLBACK_ICON_TEXT = "B";
inline constexpr const char* FALLBACK_PROFILE_NAME = "Профиль";

/// An icon that could not be produced; what() is the message for the user.
class IconError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// Draws one square icon image. The Qt shell provides the implementation (QtIconRenderer), so
/// the core decides what to draw and when, and the shell only paints.
class IconRenderer {
public:
    virtual ~IconRenderer() = default;
    /// PNG bytes of a `size` × `size` icon. `color` is "#RRGGBB", `text` an icon text.
    /// Throws IconError.
    virtual std::string render_png(int size, std::string_view color, std::string_view text) const = 0;
};

/// "#RRGGBB" in upper case for a trimmed `#` + six hex digits, else DEFAULT_PROFILE_COLOR.
std::string normalize_profile_color(std::string_view value);

/// Up to 8 Unicode letters and numbers of `name`, upper-cased; "B" when there are none.
std::string default_icon_text(std::string_view name);

/// The icon text of `name` when it is not blank, else of `value`.
std::string normalize_icon_text(std::string_view value, std::string_view name = {});

/// The icon text of `text` as drawn: one line up to 4 characters, else 4, a line feed, the rest.
std::string format_icon_text(std::string_view text);

std::string build_windows_app_id(std::string_view profile_id);
std::string chrome_user_data_name(std::string_view profile_id);
std::string chrome_browser_suffix(std::string_view profile_id);
std::string build_browser_app_id(std::string_view profile_id, std::string_view browser_name);
/// The X11 window class of the profile's browser windows (`--class`) and of its desktop entry
/// (`StartupWMClass`), so each profile groups under its own name and icon on Linux.
std::string linux_wm_class(std::string_view profile_id);

/// The ICO container for one PNG per ICON_SIZES entry, in that order.
std::string build_icon_file(const std::vector<std::string>& pngs);

/// Renders the seven sizes and writes the icon file at `path` (through `<stem>.tmp` and one
/// rename, so the previous file survives any failure). Returns `path`.
std::filesystem::path generate_profile_icon(const std::filesystem::path& path, std::string_view color,
                                            std::string_view text, const IconRenderer& renderer);

struct IdentityUpdate {
    std::filesystem::path icon_path;
    bool changed = false;  // the record was changed and must be saved
};

/// Brings the identity fields of `profile` up to date and makes sure its icon exists under
/// `profile_root`; the icon is redrawn when the text or identity version changed, when it is
/// missing, or when `force_icon` is set. Throws std::invalid_argument for a non-object record,
/// IconError and std::filesystem::filesystem_error when the icon cannot be written.
IdentityUpdate ensure_profile_identity(nlohmann::ordered_json& profile, const std::filesystem::path& profile_root,
                                       const IconRenderer& renderer, bool force_icon = false);

}  // namespace bexlor::profiles
