// Windows: the profile's shortcuts before the browser starts, the browser in its own process
// group, the window identity after it, and taskkill for the whole process tree.
#include "launch/launch_points.h"

#include "core/app_logging.h"
#include "core/app_text.h"
#include "platform/utf8_path.h"
#include "profiles/profile_identity.h"
#include "winshell/window_identity.h"
#include "winshell/windows_shortcut.h"

namespace bexlor::launch::launch_points {

namespace {

class WindowIdentityAdapter final : public BrowserWindowIdentity {
public:
    WindowIdentityAdapter(long root_pid, const std::string& profile_name, const std::string& app_id,
                          const std::filesystem::path& icon_path, const std::string& browser_label)
        : identity_(static_cast<unsigned long>(root_pid), profile_name, app_id, icon_path, browser_label) {}

    bool attach(std::chrono::milliseconds timeout) override { return identity_.attach(timeout); }
    std::string last_error() const override { return identity_.last_error(); }
    bool is_alive() override { return identity_.is_alive(); }
    void refresh() override { identity_.refresh(); }
    bool close(std::chrono::milliseconds timeout) override { return identity_.close(timeout); }
    bool focus() override { return identity_.focus(); }
    void dispose() override { identity_.dispose(); }
    std::uintptr_t hwnd() const override { return identity_.hwnd(); }
    unsigned long root_pid() const override { return identity_.root_pid(); }
    std::string app_id() const override { return identity_.app_id(); }
    std::filesystem::path icon_path() const override { return identity_.icon_path(); }

private:
    // The taskbar button comes from the profile's own proxy window, never from the browser's.
    winshell::WindowsWindowIdentity identity_;
};

}  // namespace

std::filesystem::path prepare_profile_application(const std::filesystem::path& browser,
                                                  const profiles::Profile&, const std::filesystem::path&,
                                                  const profiles::IconRenderer&) {
    return browser;
}

void write_shortcuts(const ShortcutRequest& request) {
    // Both paths first: a failure there writes nothing.
    auto start_menu = winshell::bexlor_start_menu_shortcut(request.profile_name, request.profile_id);
    auto desktop = winshell::bexlor_desktop_shortcut(request.profile_name, request.profile_id);
    winshell::ShortcutContent content{request.browser,   request.arguments, request.working_directory,
                                      request.icon_path, request.app_id,    request.description};
    winshell::create_windows_shortcut(start_menu, content);
    winshell::create_windows_shortcut(desktop, content);
    // The profile's shortcuts under a name it had before (a rename while the program was older).
    for (const auto& left : winshell::remove_profile_shortcuts(request.profile_id, {start_menu, desktop})) {
        app::get_logger("bexlor").warning("profile_shortcut_not_removed path=%s", left);
    }
}

void follow_profile_rename(const std::string& profile_name, const std::string& profile_id) {
    // The name as a launch writes it.
    std::string name(app::trim_whitespace(profile_name));
    if (name.empty()) name = profiles::FALLBACK_PROFILE_NAME;
    winshell::rename_profile_shortcuts(name, profile_id, shortcut_description(name));
}

void remove_profile_shortcuts(const std::string& profile_id) {
    const auto left = winshell::remove_profile_shortcuts(profile_id);
    if (!left.empty()) {
        throw winshell::ShortcutError("Не удалось удалить ярлык профиля: " + platform::path_to_utf8(left.front()));
    }
}

std::unique_ptr<BrowserProcess> start_through_platform(const std::filesystem::path&, const std::vector<std::string>&,
                                                       const profiles::Profile&, const std::filesystem::path&) {
    return nullptr;
}

std::unique_ptr<BrowserWindowIdentity> make_window_identity(long root_pid, const std::string& profile_name,
                                                            const std::string& app_id,
                                                            const std::filesystem::path& icon_path,
                                                            const std::string& browser_label) {
    return std::make_unique<WindowIdentityAdapter>(root_pid, profile_name, app_id, icon_path, browser_label);
}

// In the job object of the agents: a crash of Bexlor ends the browser with its agent, so the
// browser never runs pointed at a port that nobody holds.
void adjust_browser_start(platform::ProcessOptions& options) {
    options.new_process_group = true;
    options.end_with_parent = true;
}

void terminate_browser_tree(BrowserProcess& process) {
    platform::ProcessOptions options;
    options.no_window = true;
    options.std_out = platform::StdStream::Discard;
    options.std_err = platform::StdStream::Discard;
    auto taskkill = platform::Process::start({"taskkill", "/PID", std::to_string(process.pid()), "/T", "/F"}, options);
    int status = 0;
    try {
        status = taskkill.wait(std::chrono::seconds(10));
    } catch (const platform::ProcessTimeout&) {
        taskkill.kill();
        throw;
    }
    if (status != 0) throw platform::ProcessError("taskkill exited with status " + std::to_string(status));
}

// taskkill /T /F is quick and final; there is nothing to wait for between two polls.
bool request_browser_tree_stop(BrowserProcess&) { return false; }

}  // namespace bexlor::launch::launch_points
