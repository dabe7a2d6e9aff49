#include "platform/utf8_path.h"
#include "winshell/windows_shortcut.h"
#include "winshell/winshell_os.h"

namespace bexlor::winshell {

std::filesystem::path bexlor_start_menu_shortcut(const std::string& profile_name, const std::string& profile_id) {
    auto appdata = os::environment_path("APPDATA");
    if (!appdata) throw ShortcutError("Переменная APPDATA не найдена.");
    return *appdata / "Microsoft" / "Windows" / "Start Menu" / "Programs" / "Bexlor Browser" /
           platform::path_from_utf8(shortcut_filename(profile_name, profile_id));
}

std::filesystem::path bexlor_desktop_shortcut(const std::string& profile_name, const std::string& profile_id) {
    return os::desktop_folder() / platform::path_from_utf8(desktop_shortcut_filename(profile_name, profile_id));
}

}  // namespace bexlor::winshell
