#include "winshell/windows_shortcut.h"
#include "winshell/winshell_os.h"

namespace bexlor::winshell {

namespace {

std::filesystem::path utf8_path(const std::string& text) { return std::u8string(text.begin(), text.end()); }

}  // namespace

std::filesystem::path bexlor_start_menu_shortcut(const std::string& profile_name, const std::string& profile_id) {
    auto appdata = os::environment_path("APPDATA");
    if (!appdata) throw ShortcutError("Переменная APPDATA не найдена.");
    return *appdata / "Microsoft" / "Windows" / "Start Menu" / "Programs" / "Bexlor Browser" /
           utf8_path(shortcut_filename(profile_name, profile_id));
}

std::filesystem::path bexlor_desktop_shortcut(const std::string& profile_name, const std::string& profile_id) {
    return os::desktop_folder() / utf8_path(desktop_shortcut_filename(profile_name, profile_id));
}

}  // namespace bexlor::winshell
