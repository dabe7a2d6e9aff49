// Systems without the Windows shell: paths are computed, nothing is written or started.
#include <cstdlib>

#include "winshell/windows_shortcut.h"
#include "winshell/winshell_os.h"

namespace bexlor::winshell {

namespace os {

std::optional<std::filesystem::path> environment_path(const char* name) {
    const char* value = std::getenv(name);
    if (!value || !*value) return std::nullopt;
    return std::filesystem::path(value);
}

std::filesystem::path desktop_folder() {
    const char* home = std::getenv("HOME");
    return std::filesystem::path(home ? home : "") / "Desktop";
}

}  // namespace os

std::filesystem::path create_windows_shortcut(const std::filesystem::path& shortcut_path, const ShortcutContent&) {
    return shortcut_path;
}

std::unique_ptr<ShellLaunchedProcess> launch_windows_shortcut(const std::filesystem::path&) {
    throw ShortcutError("Запуск Windows-ярлыка доступен только в Windows.");
}

ShellLaunchedProcess::ShellLaunchedProcess(void* process_handle, std::uint32_t pid, std::filesystem::path source)
    : handle_(process_handle), pid_(pid), source_(std::move(source)) {}
ShellLaunchedProcess::~ShellLaunchedProcess() = default;
std::optional<int> ShellLaunchedProcess::poll() { return returncode_; }
int ShellLaunchedProcess::wait(std::optional<std::chrono::duration<double>>) { return returncode_.value_or(0); }
void ShellLaunchedProcess::terminate() {}
void ShellLaunchedProcess::close_handle() { handle_ = nullptr; }

}  // namespace bexlor::winshell
