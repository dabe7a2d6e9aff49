// Systems without the Windows shell: paths are computed, nothing is written or started.
#include "winshell/shortcut_file.h"
#include "winshell/windows_shortcut.h"

namespace bexlor::winshell {

// With no shortcut ever matching, the desktop scan in existing_profile_shortcuts() finds nothing.
bool shortcut_names_profile(const std::filesystem::path&, const std::string&) { return false; }

void rewrite_shortcut(const std::filesystem::path&, const std::filesystem::path&, const std::string&) {}

// Hands back the path untouched, so callers can go on with it, but no file or folder is created.
std::filesystem::path create_windows_shortcut(const std::filesystem::path& shortcut_path, const ShortcutContent&) {
    return shortcut_path;
}

std::unique_ptr<ShellLaunchedProcess> launch_windows_shortcut(const std::filesystem::path&) {
    throw ShortcutError("Запуск Windows-ярлыка доступен только в Windows.");
}

// Keeps the handle only as a value; nothing here waits on it or releases it.
ShellLaunchedProcess::ShellLaunchedProcess(void* process_handle, std::uint32_t pid, std::filesystem::path source)
    : handle_(process_handle), pid_(pid), source_(std::move(source)) {}
ShellLaunchedProcess::~ShellLaunchedProcess() = default;
// Nothing sets returncode_ here, so this stays nullopt, and wait() returns 0 at once whatever its
// time-out.
std::optional<int> ShellLaunchedProcess::poll() { return returncode_; }
int ShellLaunchedProcess::wait(std::optional<std::chrono::duration<double>>) { return returncode_.value_or(0); }
void ShellLaunchedProcess::terminate() {}
void ShellLaunchedProcess::close_handle() { handle_ = nullptr; }

}  // namespace bexlor::winshell
