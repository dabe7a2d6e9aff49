/*
 * Works out where a profile's shortcuts belong and finds, removes or renames those that exist.
 * Start-menu files are looked up by their possible names in two folders, while the desktop is
 * scanned and each candidate checked by content. Removing and renaming both start from that search
 * and end by dropping emptied Start-menu folders. Reading and rewriting a shortcut are left to
 * per-system functions.
 */
#include <algorithm>

#include "platform/environment.h"
#include "platform/utf8_path.h"
#include "winshell/hresult_text.h"
#include "winshell/shortcut_file.h"
#include "winshell/windows_shortcut.h"

namespace bexlor::winshell {

namespace fs = std::filesystem;

namespace {

std::optional<fs::path> start_menu_programs() {
    auto appdata = platform::environment_path("APPDATA");
    if (!appdata) return std::nullopt;
    return *appdata / "Microsoft" / "Windows" / "Start Menu" / "Programs";
}

fs::path desktop() {
    // Turns the platform's error into ShortcutError, so callers handle one type for a missing
    // folder and a failed shell call.
    try {
        return platform::desktop_folder();
    } catch (const platform::KnownFolderError& failure) {
        throw ShortcutError(hresult_text(failure.what(), failure.code()));
    }
}

std::vector<fs::path> start_menu_folders() {
    auto programs = start_menu_programs();
    // Without APPDATA the list is empty and searches skip the Start menu, whereas building a new
    // path there throws.
    if (!programs) return {};
    return {*programs / START_MENU_FOLDER, *programs / LEGACY_START_MENU_FOLDER};
}

void remove_empty_start_menu_folders() {
    for (const auto& folder : start_menu_folders()) {
        std::error_code ec;
        // Errors count as "not empty" or "not a folder", so the folder stays. fs::remove also
        // refuses a folder that has gained a file since the check.
        if (fs::is_directory(folder, ec) && fs::is_empty(folder, ec)) fs::remove(folder, ec);
    }
}

bool is_file(const fs::path& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

}  // namespace

fs::path bexlor_start_menu_shortcut(const std::string& profile_name, const std::string& profile_id) {
    auto programs = start_menu_programs();
    if (!programs) throw ShortcutError("Переменная APPDATA не найдена.");
    return *programs / START_MENU_FOLDER / platform::path_from_utf8(shortcut_filename(profile_name, profile_id));
}

fs::path bexlor_desktop_shortcut(const std::string& profile_name, const std::string& profile_id) {
    return desktop() / platform::path_from_utf8(desktop_shortcut_filename(profile_name, profile_id));
}

std::vector<fs::path> existing_profile_shortcuts(const std::string& profile_id) {
    std::vector<fs::path> found;
    for (const auto& folder : start_menu_folders()) {
        for (const auto& name : start_menu_shortcut_filenames(profile_id)) {
            if (is_file(folder / name)) found.push_back(folder / name);
        }
    }
    std::error_code ec;
    // An error while listing ends the scan and keeps what was found so far; a failure to locate
    // the desktop itself throws.
    for (fs::directory_iterator it(desktop(), ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path& path = it->path();
        // The content check opens the shortcut, so it comes last, after the cheap name and file
        // tests.
        if (named_like_desktop_shortcut(platform::path_to_utf8(path.filename()), profile_id) && is_file(path) &&
            shortcut_names_profile(path, profile_id)) {
            found.push_back(path);
        }
    }
    return found;
}

std::vector<fs::path> remove_profile_shortcuts(const std::string& profile_id, const std::vector<fs::path>& keep) {
    std::vector<fs::path> left;
    for (const auto& path : existing_profile_shortcuts(profile_id)) {
        // Compares paths as spelled, so entries in keep must be written the way
        // existing_profile_shortcuts() builds them.
        if (std::find(keep.begin(), keep.end(), path) != keep.end()) continue;
        std::error_code ec;
        // fs::remove returns false without an error when the file is already gone, and such a path
        // is reported too.
        if (!fs::remove(path, ec) || ec) left.push_back(path);
    }
    remove_empty_start_menu_folders();
    return left;
}

void rename_profile_shortcuts(const std::string& profile_name, const std::string& profile_id,
                              const std::string& description) {
    const std::vector<fs::path> folders = start_menu_folders();
    // The list is complete before the first rewrite, so newly named files are not visited again.
    // Shortcuts from either Start-menu folder get a target in the current one.
    for (const auto& path : existing_profile_shortcuts(profile_id)) {
        const bool in_start_menu = std::find(folders.begin(), folders.end(), path.parent_path()) != folders.end();
        rewrite_shortcut(path,
                         in_start_menu ? bexlor_start_menu_shortcut(profile_name, profile_id)
                                       : bexlor_desktop_shortcut(profile_name, profile_id),
                         description);
    }
    // A shortcut moved out of the earlier folder may leave it empty.
    remove_empty_start_menu_folders();
}

}  // namespace bexlor::winshell
