// Gives a profile's browser window its own identity in the Windows shell: title, icons and
// application user model ID. Elsewhere every operation is a no-op with a neutral result.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace bexlor::winshell {

class WindowsIdentityError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// A top-level window handle as a number, so this header needs no Windows headers.
using WindowHandle = std::uintptr_t;
using Seconds = std::chrono::duration<double>;

/// The root and every process descended from it (by recorded parent IDs).
std::set<unsigned long> process_tree(unsigned long root_pid);

/// Top-level "Chrome_WidgetWin_*" windows of the process tree, in EnumWindows order; owned
/// windows only when asked. Visibility is not looked at.
std::vector<WindowHandle> find_browser_windows(unsigned long root_pid, bool include_owned = false);

/// The first visible unowned browser window, else 0: a browser makes hidden windows of its
/// class before it shows its first one.
WindowHandle find_browser_window(unsigned long root_pid);

/// AppUserModel property ID -> text, or nullopt to remove the property. Written in order.
using WindowProperties = std::vector<std::pair<unsigned, std::optional<std::string>>>;
void set_window_properties(WindowHandle window, const WindowProperties& properties);

/// "{icon path},0": the relaunch icon resource of a window.
std::string relaunch_icon_resource(const std::filesystem::path& icon_path);

class WindowsWindowIdentity {
public:
    WindowsWindowIdentity(unsigned long root_pid, const std::string& profile_name, const std::string& app_id,
                          std::filesystem::path icon_path, const std::string& browser_label = "Chrome",
                          const std::string& relaunch_command = "");
    ~WindowsWindowIdentity();
    WindowsWindowIdentity(const WindowsWindowIdentity&) = delete;
    WindowsWindowIdentity& operator=(const WindowsWindowIdentity&) = delete;

    /// "{profile_name} — {browser_label}".
    std::string title() const;
    /// Finds the browser's main window and applies the identity, retrying until `timeout`.
    bool attach(Seconds timeout = Seconds(0));
    bool is_alive() const;
    /// Throws WindowsIdentityError.
    void apply(bool force_taskbar_refresh = false);
    /// Restores the title, and re-applies at most every 2 seconds; never throws for an apply.
    void refresh();
    bool focus();
    /// Clears the properties and asks the window to close; true once it is gone.
    bool close(Seconds timeout = Seconds(8));
    /// Frees the icons and leaves COM; changes nothing on the window.
    void dispose();

    unsigned long root_pid() const { return root_pid_; }
    const std::string& profile_name() const { return profile_name_; }
    const std::string& app_id() const { return app_id_; }
    const std::filesystem::path& icon_path() const { return icon_path_; }
    const std::string& browser_label() const { return browser_label_; }
    WindowHandle hwnd() const { return hwnd_; }
    const std::string& last_error() const { return last_error_; }
    int forced_applies() const { return forced_applies_; }

private:
    void load_and_send_icons();
    void send_icons();

    unsigned long root_pid_;
    std::string profile_name_;
    std::string app_id_;
    std::filesystem::path icon_path_;
    std::string browser_label_;
    std::string relaunch_command_;
    WindowHandle hwnd_ = 0;
    std::map<int, void*> icons_;  // icon kind -> HICON, owned until dispose
    std::string last_error_;
    bool com_joined_ = false;
    bool com_tried_ = false;
    std::optional<std::chrono::steady_clock::time_point> last_apply_;
    int forced_applies_ = 0;
};

}  // namespace bexlor::winshell
