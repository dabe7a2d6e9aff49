// The taskbar step of the main window: on Windows each running profile's taskbar button belongs
// to a small window of ours. Elsewhere these steps do nothing; the code still builds everywhere.
#include "app/main_window.h"

#include "core/app_logging.h"
#include "platform/os_support.h"
#include "app/qt_text.h"
#include "launch/launch_error.h"
#include "profiles/json_text.h"
#include "profiles/profile_identity.h"
#include "winshell/taskbar_proxy_window.h"

namespace bexlor::app {

namespace {

constexpr bool TASKBAR_BUTTONS = os::CURRENT == os::Family::Windows;

}  // namespace

// Returns true when the button is up or none is needed. If the button can't be made, the browser
// is stopped too, so no profile stays running without its button; silent then decides whether the
// caller gets the exception or the user gets a warning and the caller false.
bool MainWindow::attach_taskbar_window(const std::string& id, bool silent) {
    if constexpr (!TASKBAR_BUTTONS) {
        return true;
    }
    const auto found = processes.find(id);
    launch::BrowserWindowIdentity* identity =
        found != processes.end() && found->second ? found->second->window_identity() : nullptr;
    // A missing session, a null one, no identity and a zero window handle all count as success,
    // not as a failure that would stop the browser.
    if (identity == nullptr || identity->hwnd() == 0) {
        return true;  // the profile runs without a button of its own
    }
    const Record* profile = get_profile(id);
    std::string name = profile != nullptr ? profiles::json_member_text(*profile, "name") : std::string();
    if (name.empty()) {
        name = profiles::FALLBACK_PROFILE_NAME;
    }
    std::string app_id = profile != nullptr ? profiles::json_member_text(*profile, "windows_app_id") : std::string();
    // The app id stored in the profile wins; the session's own is used only when that is empty or
    // the profile is gone.
    if (app_id.empty()) {
        app_id = identity->app_id();
    }

    // Declared outside the try so the handler can dispose of a window that was created but not
    // attached. It stays null if the constructor threw.
    QPointer<winshell::TaskbarProxyWindow> window;
    try {
        winshell::TaskbarProxyWindow::Options options;
        options.chrome_hwnd = identity->hwnd();
        options.root_pid = identity->root_pid();
        options.profile_name = name;
        options.app_id = app_id;
        options.icon_path = identity->icon_path();
        // Looked up at each call: the session may have ended since.
        options.focus_browser = [this, id] {
            const auto session = processes.find(id);
            return session != processes.end() && session->second && session->second->focus();
        };
        // The id is captured by value because the callback outlives this call and its reference
        // parameter.
        options.close_browser = [this, id] { close_profile(id); };
        window = new winshell::TaskbarProxyWindow(std::move(options));
        // A false result becomes an exception, so both kinds of failure share the cleanup below.
        if (!window->attach()) {
            throw launch::LaunchError("Windows не создала профильную кнопку.");
        }
        // Recorded only after attach() succeeded, so refresh and dispose never meet a half-made
        // window.
        taskbar_proxies[id] = window;
        return true;
    } catch (const std::exception& failure) {
        if (window) {
            window->dispose();
        }
        const auto session = processes.find(id);
        if (session != processes.end()) {
            // The session leaves the map before terminate() runs, so a throw from it can't leave a
            // dead entry behind. The local pointer keeps the session alive until the block ends.
            const std::shared_ptr<ProfileSession> stopped = std::move(session->second);
            processes.erase(session);
            // A failed stop is only logged; the handler then goes on to report the original
            // failure.
            try {
                if (stopped) stopped->terminate();
            } catch (const std::exception&) {
                get_logger("bexlor").exception("profile_stop_failed profile=%s", id);
            }
        }
        if (silent) {
            // Rethrows the button's failure, since the inner handler has already ended by now.
            throw;
        }
        warn("Браузер не запущен.\n\nНе удалось создать профильную кнопку Windows:\n" + qstr(failure.what()));
        refresh_profiles_table();
        return false;
    }
}

void MainWindow::refresh_taskbar_window(const std::string& id) {
    if constexpr (!TASKBAR_BUTTONS) {
        return;
    }
    const auto found = taskbar_proxies.find(id);
    if (found == taskbar_proxies.end() || !found->second) {
        return;
    }
    try {
        found->second->refresh();
    } catch (const std::exception&) {
        // The poll shows nothing; the next poll tries again.
        get_logger("bexlor").exception("taskbar_refresh_failed profile=%s", id);
    }
}

void MainWindow::dispose_taskbar_window(const std::string& id) {
    const auto found = taskbar_proxies.find(id);
    if (found == taskbar_proxies.end()) {
        return;
    }
    const QPointer<winshell::TaskbarProxyWindow> window = found->second;
    // Erased before dispose(), so code that runs during the disposal no longer finds this window
    // under the id.
    taskbar_proxies.erase(found);
    if (window) {
        window->dispose();
    }
}

void MainWindow::dispose_all_taskbar_windows() {
    for (auto& [id, window] : taskbar_proxies) {
        if (window) {
            window->dispose();
        }
    }
    taskbar_proxies.clear();
}

}  // namespace bexlor::app
