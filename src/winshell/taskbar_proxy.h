// The Win32 half of a profile's taskbar button: a small window of ours owns the button, and the
// browser's windows become its owned tool windows until the profile stops. The Qt widget that
// stands for the profile drives this; it holds no Qt and does nothing elsewhere than on Windows.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "winshell/window_identity.h"

namespace bexlor::winshell {

/// Gives the proxy window its button: the title alone as its label (Qt would add the program's
/// name), WS_EX_APPWINDOW, then the application ID reset and written with the relaunch icon.
/// Throws WindowsIdentityError from the property writer.
void prepare_taskbar_proxy_window(WindowHandle proxy, const std::string& title, const std::string& app_id,
                                  const std::filesystem::path& icon_path);

/// Writes the relaunch icon and the application ID again. Throws WindowsIdentityError.
void write_taskbar_proxy_properties(WindowHandle proxy, const std::string& app_id,
                                    const std::filesystem::path& icon_path);

/// Shows a window without taking the focus.
void show_without_activating(WindowHandle window);

/// Adds the proxy's tab and removes the browser windows' tabs; failures are silent.
void update_taskbar_tabs(WindowHandle proxy, const std::vector<WindowHandle>& browser_windows);

/// The browser windows taken over by one proxy window, with their owner and extended style from
/// before, so they can be given back.
class BrowserWindowTakeover {
public:
    BrowserWindowTakeover(WindowHandle proxy, WindowHandle chrome_hwnd, unsigned long root_pid);

    /// The profile's browser windows (owned ones included; the held window first if the search
    /// misses it), of which the held window and every visible one.
    std::vector<WindowHandle> browser_windows() const;
    /// Makes each browser window an owned tool window of the proxy; returns them.
    std::vector<WindowHandle> take_over();
    /// Gives every recorded window that still exists its owner and style back.
    void restore();

    std::size_t recorded_windows() const { return saved_.size(); }

private:
    struct Saved {
        WindowHandle owner;
        long long extended_style;
    };
    WindowHandle proxy_;
    WindowHandle chrome_hwnd_;
    unsigned long root_pid_;
    std::vector<std::pair<WindowHandle, Saved>> saved_;  // in the order first seen
};

}  // namespace bexlor::winshell
