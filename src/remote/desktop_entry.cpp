#include "remote/desktop_entry.h"

#include <string_view>

#include "platform/atomic_file.h"
#include "profiles/profile_identity.h"

namespace bexlor::remote {

namespace {

/// A value of a string key: backslash escapes for the characters the format reserves.
std::string escape_value(std::string_view text) {
    std::string out;
    for (const char c : text) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default: out.push_back(c);
        }
    }
    if (!out.empty() && out.front() == ' ') out.replace(0, 1, "\\s");
    return out;
}

/// One argument of Exec: quoted when it holds a reserved character, `%` doubled.
std::string exec_argument(std::string_view arg) {
    const bool quote = arg.empty() || arg.find_first_of(" \t\n\"'\\><~|&;$*?#()`") != std::string_view::npos;
    std::string out;
    if (quote) out.push_back('"');
    for (const char c : arg) {
        if (c == '%') {
            out += "%%";
            continue;
        }
        if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) out.push_back('\\');
        out.push_back(c);
    }
    if (quote) out.push_back('"');
    return out;
}

std::string icon_name(const std::string& profile_id) { return "bexlor-" + profile_id; }

}  // namespace

std::string desktop_entry_text(const std::string& profile_name, const std::filesystem::path& program,
                               const std::string& profile_id) {
    const std::string name = profile_name.empty() ? std::string(profiles::FALLBACK_PROFILE_NAME) : profile_name;
    const std::string exec =
        exec_argument(program.string()) + " --start-profile " + exec_argument(profile_id);
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Version=1.0\n"
           "Name=" + escape_value(name) + "\n"
           "Comment=" + escape_value("Bexlor Browser — " + name) + "\n"
           "Exec=" + escape_value(exec) + "\n"
           "Icon=" + escape_value(icon_name(profile_id)) + "\n"
           "StartupWMClass=" + profiles::linux_wm_class(profile_id) + "\n"
           "Terminal=false\n"
           "Categories=Network;WebBrowser;\n";
}

DesktopEntries::DesktopEntries(std::filesystem::path data_home, std::filesystem::path program,
                               const profiles::IconRenderer& renderer)
    : data_home_(std::move(data_home)), program_(std::move(program)), renderer_(renderer) {}

std::filesystem::path DesktopEntries::entry_path(const std::string& profile_id) const {
    return data_home_ / "applications" / (icon_name(profile_id) + ".desktop");
}

std::filesystem::path DesktopEntries::icon_path(const std::string& profile_id, int size) const {
    const std::string dims = std::to_string(size) + "x" + std::to_string(size);
    return data_home_ / "icons" / "hicolor" / dims / "apps" / (icon_name(profile_id) + ".png");
}

void DesktopEntries::write(const std::string& profile_id, const std::string& profile_name, const std::string& color,
                           const std::string& icon_text) const {
    // Icons first: an entry never names an icon that is not there yet.
    const std::string text = profiles::normalize_icon_text(icon_text, profile_name);
    for (const int size : DESKTOP_ICON_SIZES) {
        platform::replace_file_atomically(icon_path(profile_id, size),
                                          renderer_.render_png(size, profiles::normalize_profile_color(color), text));
    }
    platform::replace_file_atomically(entry_path(profile_id), desktop_entry_text(profile_name, program_, profile_id));
}

void DesktopEntries::remove(const std::string& profile_id) const {
    std::error_code ignored;
    std::filesystem::remove(entry_path(profile_id), ignored);
    for (const int size : DESKTOP_ICON_SIZES) {
        std::filesystem::remove(icon_path(profile_id, size), ignored);
    }
}

}  // namespace bexlor::remote
