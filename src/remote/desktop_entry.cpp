/*
 * Writes, checks and removes a launcher file and a set of PNG icons for each profile. The entry's
 * text depends only on the profile, the program path and the owner, so comparing it with the file
 * on disk shows whether anything changed. Icon colour and text are recorded in the entry, which
 * lets that one comparison cover the icons' look as well. Sync writes what is stale, then deletes
 * entries that carry this owner's line and whose profile is no longer listed.
 */
#include "remote/desktop_entry.h"

#include <fstream>
#include <iterator>
#include <set>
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
    // Readers skip blanks after the equals sign, so a leading space would be lost. Only the first
    // needs the escape; it shields those behind it.
    if (!out.empty() && out.front() == ' ') out.replace(0, 1, "\\s");
    return out;
}

/// One argument of Exec: quoted when it holds a reserved character, `%` doubled.
std::string exec_argument(std::string_view arg) {
    // An empty argument is quoted too, otherwise it would vanish from the command line.
    const bool quote = arg.empty() || arg.find_first_of(" \t\n\"'\\><~|&;$*?#()`") != std::string_view::npos;
    std::string out;
    if (quote) out.push_back('"');
    for (const char c : arg) {
        // A single percent sign starts a field code in Exec. A path such as /opt/my app/50% comes
        // out as "/opt/my app/50%%", with the quotes.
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

constexpr std::string_view ENTRY_PREFIX = "bexlor-";
constexpr std::string_view ENTRY_SUFFIX = ".desktop";
constexpr std::string_view OWNER_KEY = "X-Bexlor-Owner=";

std::string icon_name(const std::string& profile_id) { return std::string(ENTRY_PREFIX) + profile_id; }

/// The whole file, or nothing when it cannot be read.
std::optional<std::string> read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

/// The profile id in an entry's file name, when the name is one of ours.
std::optional<std::string> entry_profile_id(const std::string& file_name) {
    // "bexlor-ab12.desktop" gives "ab12". The bare "bexlor-.desktop" is exactly 15 characters,
    // prefix plus suffix, and is rejected because its id would be empty.
    if (file_name.size() <= ENTRY_PREFIX.size() + ENTRY_SUFFIX.size() || !file_name.starts_with(ENTRY_PREFIX) ||
        !file_name.ends_with(ENTRY_SUFFIX)) {
        return std::nullopt;
    }
    return file_name.substr(ENTRY_PREFIX.size(), file_name.size() - ENTRY_PREFIX.size() - ENTRY_SUFFIX.size());
}

/// The icon's colour and text as drawn: in the entry, so a changed icon makes the entry stale.
std::string icon_signature(const DesktopProfile& profile) {
    // Built from the same normalised values that write draws with, so a change that normalises to
    // the same look does not cause a rewrite.
    return profiles::normalize_profile_color(profile.color) + " " +
           profiles::normalize_icon_text(profile.icon_text, profile.name);
}

}  // namespace

std::string desktop_entry_text(const DesktopProfile& profile, const std::filesystem::path& program,
                               const std::string& owner) {
    const std::string name = profile.name.empty() ? std::string(profiles::FALLBACK_PROFILE_NAME) : profile.name;
    // Exec is encoded twice: for its own quoting here, then as a string value below. One backslash
    // in the path becomes two, then four.
    const std::string exec = exec_argument(program.string()) + " --start-profile " + exec_argument(profile.id);
    // The text must stay the same for the same input, since up_to_date compares it whole. Changing
    // a line here makes existing entries stale, and the next sync rewrites them.
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Version=1.0\n"
           "Name=" + escape_value(name) + "\n"
           "Comment=" + escape_value("Bexlor Browser — " + name) + "\n"
           "Exec=" + escape_value(exec) + "\n"
           "Icon=" + escape_value(icon_name(profile.id)) + "\n"
           "StartupWMClass=" + profiles::linux_wm_class(profile.id) + "\n"
           "Terminal=false\n"
           "Categories=Network;WebBrowser;\n" +
           std::string(OWNER_KEY) + escape_value(owner) + "\n"
           "X-Bexlor-Icon=" + escape_value(icon_signature(profile)) + "\n";
}

// The renderer is kept by reference and must outlive this object.
DesktopEntries::DesktopEntries(std::filesystem::path data_home, std::filesystem::path program, std::string owner,
                               const profiles::IconRenderer& renderer)
    : data_home_(std::move(data_home)), program_(std::move(program)), owner_(std::move(owner)), renderer_(renderer) {}

std::filesystem::path DesktopEntries::entry_path(const std::string& profile_id) const {
    return data_home_ / "applications" / (icon_name(profile_id) + ".desktop");
}

std::filesystem::path DesktopEntries::icon_path(const std::string& profile_id, int size) const {
    const std::string dims = std::to_string(size) + "x" + std::to_string(size);
    // The file's base name has to equal the entry's Icon value for the theme lookup to find it,
    // for example icons/hicolor/48x48/apps/bexlor-ab12.png.
    return data_home_ / "icons" / "hicolor" / dims / "apps" / (icon_name(profile_id) + ".png");
}

void DesktopEntries::write(const DesktopProfile& profile) const {
    // Icons first: an entry never names an icon that is not there yet.
    const std::string text = profiles::normalize_icon_text(profile.icon_text, profile.name);
    const std::string color = profiles::normalize_profile_color(profile.color);
    for (const int size : DESKTOP_ICON_SIZES) {
        platform::replace_file_atomically(icon_path(profile.id, size), renderer_.render_png(size, color, text));
    }
    // Written last, so the new icon signature reaches the disk only after all sizes have. If
    // drawing or writing an icon throws, a changed entry stays stale and the next sync tries
    // again.
    platform::replace_file_atomically(entry_path(profile.id), desktop_entry_text(profile, program_, owner_));
}

void DesktopEntries::remove(const std::string& profile_id) const {
    std::error_code ignored;
    // The entry goes before its icons, so the launcher does not lose its icon while still shown.
    // Errors go into the code instead of being thrown.
    std::filesystem::remove(entry_path(profile_id), ignored);
    for (const int size : DESKTOP_ICON_SIZES) {
        std::filesystem::remove(icon_path(profile_id, size), ignored);
    }
}

bool DesktopEntries::up_to_date(const DesktopProfile& profile) const {
    // An unreadable or missing file gives no value, which never equals the text, so it counts as
    // stale.
    if (read_text(entry_path(profile.id)) != desktop_entry_text(profile, program_, owner_)) return false;
    std::error_code ignored;
    for (const int size : DESKTOP_ICON_SIZES) {
        // Presence is enough here; the icons' look is covered by the signature in the entry.
        if (!std::filesystem::is_regular_file(icon_path(profile.id, size), ignored)) return false;
    }
    return true;
}

DesktopSyncReport DesktopEntries::sync(const std::vector<DesktopProfile>& profiles) const {
    DesktopSyncReport report;
    std::set<std::string> listed;
    for (const DesktopProfile& profile : profiles) {
        // An entry without an id would get a file name that entry_profile_id rejects, so the
        // clean-up below could never find it.
        if (profile.id.empty()) continue;
        // Listed before the write is tried, so a profile whose write fails keeps its older entry.
        listed.insert(profile.id);
        if (up_to_date(profile)) continue;
        try {
            write(profile);
            ++report.written;
        } catch (const std::exception&) {
            ++report.failed;
        }
    }

    // Escaped just as in the entry, or an owner holding a backslash would never match.
    const std::string owner_line = std::string(OWNER_KEY) + escape_value(owner_) + "\n";
    std::error_code error;
    // A missing applications folder sets the error, and the loop then does not run; an error on
    // the way ends it early.
    for (std::filesystem::directory_iterator it(data_home_ / "applications", error), end; !error && it != end;
         it.increment(error)) {
        const std::optional<std::string> id = entry_profile_id(it->path().filename().string());
        if (!id || listed.count(*id) != 0) continue;
        const std::optional<std::string> text = read_text(it->path());
        // The line breaks on both sides force a whole-line match: owner "a" does not claim the
        // entries of owner "ab".
        if (!text || text->find("\n" + owner_line) == std::string::npos) continue;
        remove(*id);
        ++report.removed;
    }
    return report;
}

}  // namespace bexlor::remote
