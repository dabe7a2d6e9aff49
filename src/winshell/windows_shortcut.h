// The profile's Start-menu and desktop shortcuts, and starting a program through a shortcut.
// Creating and starting shortcuts does something only on Windows.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "winshell/shortcut_names.h"

namespace bexlor::winshell {

/// A shortcut could not be made or started; the message is for the user, or
/// "{operation}: 0x{HRESULT}" for a failed shell call.
class ShortcutError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// %APPDATA%\Microsoft\Windows\Start Menu\Programs\{START_MENU_FOLDER}\{shortcut_filename}.
std::filesystem::path bexlor_start_menu_shortcut(const std::string& profile_name, const std::string& profile_id);
/// The user's desktop folder joined with desktop_shortcut_filename.
std::filesystem::path bexlor_desktop_shortcut(const std::string& profile_name, const std::string& profile_id);

struct ShortcutContent {
    std::filesystem::path target_path;
    std::vector<std::string> arguments;
    std::filesystem::path working_directory;
    std::filesystem::path icon_path;
    std::string app_id;
    std::string description;
};

/// Writes (or overwrites) the shortcut; returns its path. Elsewhere than on Windows it writes
/// nothing and returns the path.
std::filesystem::path create_windows_shortcut(const std::filesystem::path& shortcut_path,
                                              const ShortcutContent& content);

/// A process started through the shell. Owns its process handle until close_handle().
class ShellLaunchedProcess {
public:
    ShellLaunchedProcess(void* process_handle, std::uint32_t pid, std::filesystem::path source);
    ~ShellLaunchedProcess();
    ShellLaunchedProcess(const ShellLaunchedProcess&) = delete;
    ShellLaunchedProcess& operator=(const ShellLaunchedProcess&) = delete;

    std::uint32_t pid() const { return pid_; }
    const std::filesystem::path& source() const { return source_; }
    std::optional<int> poll();
    /// Without a time-out it waits without limit; throws platform::ProcessTimeout when it passes.
    int wait(std::optional<std::chrono::duration<double>> timeout = std::nullopt);
    void terminate();
    void kill() { terminate(); }
    void close_handle();

private:
    void* handle_;
    std::uint32_t pid_;
    std::filesystem::path source_;
    std::optional<int> returncode_;
};

/// The profile's shortcuts that exist now: in the Start menu (this version's folder and the
/// earlier one) and on the desktop under any name the profile had. A desktop file counts only
/// when what it runs names the profile. Elsewhere than on Windows there are none.
std::vector<std::filesystem::path> existing_profile_shortcuts(const std::string& profile_id);

/// Removes the profile's shortcuts but those in `keep`, then a Start-menu folder left empty.
/// Returns the shortcuts that could not be removed.
std::vector<std::filesystem::path> remove_profile_shortcuts(const std::string& profile_id,
                                                            const std::vector<std::filesystem::path>& keep = {});

/// After a rename: each existing shortcut of the profile takes its name for `profile_name` and
/// the new description, with everything else as it was; creates none.
void rename_profile_shortcuts(const std::string& profile_name, const std::string& profile_id,
                              const std::string& description);

/// Starts the shortcut's program through the shell and holds its process.
std::unique_ptr<ShellLaunchedProcess> launch_windows_shortcut(const std::filesystem::path& shortcut_path);

}  // namespace bexlor::winshell
