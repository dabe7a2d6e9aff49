// Systems without a taskbar of this kind: no window is changed.
#include "winshell/taskbar_proxy.h"

namespace bexlor::winshell {

// The parameters stay unnamed because none is read; callers can link and call these without a
// platform check of their own.
void prepare_taskbar_proxy_window(WindowHandle, const std::string&, const std::string&, const std::filesystem::path&) {}
void write_taskbar_proxy_properties(WindowHandle, const std::string&, const std::filesystem::path&) {}
void show_without_activating(WindowHandle) {}
void update_taskbar_tabs(WindowHandle, const std::vector<WindowHandle>&) {}

BrowserWindowTakeover::BrowserWindowTakeover(WindowHandle proxy, WindowHandle chrome_hwnd, unsigned long root_pid)
    : proxy_(proxy), chrome_hwnd_(chrome_hwnd), root_pid_(root_pid) {}
std::vector<WindowHandle> BrowserWindowTakeover::browser_windows() const { return {}; }
// An empty list means that no window was taken over. Nothing is ever recorded, so
// recorded_windows() stays 0 and restore() has nothing to undo.
std::vector<WindowHandle> BrowserWindowTakeover::take_over() { return {}; }
void BrowserWindowTakeover::restore() {}

}  // namespace bexlor::winshell
