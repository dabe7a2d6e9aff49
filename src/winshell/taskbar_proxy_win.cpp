/*
 * Moves the taskbar presence of a group of browser windows onto one proxy window and can undo it.
 * The proxy is given its title, style and shell properties; then each browser window is made an
 * owned tool window of it, and the taskbar list is told which tabs to add and drop. The takeover
 * may be repeated to catch new windows: the first sight of a window records its owner and style,
 * later passes only correct differences, and restoring writes the recorded values back.
 */
#include <windows.h>
#include <objbase.h>
#include <shobjidl.h>

#include <algorithm>

#include "platform/win_text.h"
#include "winshell/appusermodel.h"
#include "winshell/com_ptr.h"
#include "winshell/taskbar_proxy.h"

namespace bexlor::winshell {

namespace {

HWND as_hwnd(WindowHandle handle) { return reinterpret_cast<HWND>(handle); }

// Windows caches frame data, so a changed style takes full effect only after SetWindowPos with
// SWP_FRAMECHANGED. The other flags make it ignore the zero position and size passed along and
// leave stacking and activation alone.
constexpr UINT FRAME_REFRESH = SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE | SWP_FRAMECHANGED;

LONG_PTR extended_style(HWND hwnd) { return ::GetWindowLongPtrW(hwnd, GWL_EXSTYLE); }

// APPWINDOW would force a taskbar button, so it is cleared as TOOLWINDOW is set: 0x40100 becomes
// 0x180, with unrelated bits kept.
LONG_PTR tool_window_style(LONG_PTR style) { return (style & ~static_cast<LONG_PTR>(WS_EX_APPWINDOW)) | WS_EX_TOOLWINDOW; }

void show_again(HWND hwnd, bool maximised) { ::ShowWindow(hwnd, maximised ? SW_SHOWMAXIMIZED : SW_SHOW); }

}  // namespace

void write_taskbar_proxy_properties(WindowHandle proxy, const std::string& app_id,
                                    const std::filesystem::path& icon_path) {
    set_window_properties(proxy, {{RELAUNCH_ICON_RESOURCE, relaunch_icon_resource(icon_path)},
                                  {APP_USER_MODEL_ID, app_id}});
}

void prepare_taskbar_proxy_window(WindowHandle proxy, const std::string& title, const std::string& app_id,
                                  const std::filesystem::path& icon_path) {
    HWND hwnd = as_hwnd(proxy);
    ::SetWindowTextW(hwnd, platform::win::to_wide(title).c_str());
    ::SetWindowLongPtrW(hwnd, GWL_EXSTYLE, extended_style(hwnd) | WS_EX_APPWINDOW);
    // nullopt removes the property, so the write that follows sets the ID anew and not over an
    // existing value.
    set_window_properties(proxy, {{APP_USER_MODEL_ID, std::nullopt}});
    write_taskbar_proxy_properties(proxy, app_id, icon_path);
}

void show_without_activating(WindowHandle window) { ::ShowWindow(as_hwnd(window), SW_SHOWNOACTIVATE); }

void update_taskbar_tabs(WindowHandle proxy, const std::vector<WindowHandle>& browser_windows) {
    // Must be declared before the pointer: locals are destroyed in reverse order, so the interface
    // is released before the apartment is left.
    ComApartment apartment;
    ComPtr<ITaskbarList> taskbar;
    if (FAILED(::CoCreateInstance(CLSID_TaskbarList, nullptr, CLSCTX_INPROC_SERVER, IID_ITaskbarList,
                                  taskbar.put_void()))) {
        return;
    }
    // ITaskbarList requires HrInit to succeed before its other methods are used.
    if (FAILED(taskbar->HrInit())) return;
    taskbar->AddTab(as_hwnd(proxy));
    for (WindowHandle window : browser_windows) taskbar->DeleteTab(as_hwnd(window));
}

BrowserWindowTakeover::BrowserWindowTakeover(WindowHandle proxy, WindowHandle chrome_hwnd, unsigned long root_pid)
    : proxy_(proxy), chrome_hwnd_(chrome_hwnd), root_pid_(root_pid) {}

std::vector<WindowHandle> BrowserWindowTakeover::browser_windows() const {
    std::vector<WindowHandle> all = find_browser_windows(root_pid_, true);
    // The held window may be 0 or already destroyed; only a live one missing from the search is
    // added, at the front.
    if (chrome_hwnd_ && ::IsWindow(as_hwnd(chrome_hwnd_)) &&
        std::find(all.begin(), all.end(), chrome_hwnd_) == all.end()) {
        all.insert(all.begin(), chrome_hwnd_);
    }
    std::vector<WindowHandle> kept;
    for (WindowHandle window : all) {
        // The held window is kept even while hidden; the others must be visible, which leaves out
        // the hidden helper windows a browser creates.
        if (window == chrome_hwnd_ || ::IsWindowVisible(as_hwnd(window))) kept.push_back(window);
    }
    return kept;
}

std::vector<WindowHandle> BrowserWindowTakeover::take_over() {
    std::vector<WindowHandle> windows = browser_windows();
    HWND proxy = as_hwnd(proxy_);
    for (WindowHandle window : windows) {
        HWND hwnd = as_hwnd(window);
        auto found = std::find_if(saved_.begin(), saved_.end(), [&](const auto& entry) { return entry.first == window; });
        const bool is_new = found == saved_.end();
        // Recorded once only. On a later pass the window already has the proxy as owner and the
        // tool style, and saving those would leave restore() nothing original to give back.
        if (is_new) {
            saved_.emplace_back(window, Saved{reinterpret_cast<WindowHandle>(::GetWindow(hwnd, GW_OWNER)),
                                              static_cast<long long>(extended_style(hwnd))});
            found = std::prev(saved_.end());
        }
        // Always from the style first seen, so the window's own later changes are overwritten.
        const LONG_PTR desired = tool_window_style(static_cast<LONG_PTR>(found->second.extended_style));
        const bool owner_differs = ::GetWindow(hwnd, GW_OWNER) != proxy;
        const bool style_differs = extended_style(hwnd) != desired;
        const bool needs_change = owner_differs || style_differs;
        // A new window is hidden and shown again even if its owner and style already match; a
        // known one only when something differs, so repeated passes do not make it flicker.
        const bool rebuilt = is_new || needs_change;
        // Both states are read before hiding, because afterwards the window would report itself
        // invisible and would not be shown again.
        const bool visible = ::IsWindowVisible(hwnd) != FALSE;
        const bool maximised = ::IsZoomed(hwnd) != FALSE;
        if (rebuilt && visible) ::ShowWindow(hwnd, SW_HIDE);
        // For a top-level window, GWLP_HWNDPARENT sets the owner, not a parent.
        if (owner_differs) ::SetWindowLongPtrW(hwnd, GWLP_HWNDPARENT, reinterpret_cast<LONG_PTR>(proxy));
        if (style_differs) ::SetWindowLongPtrW(hwnd, GWL_EXSTYLE, desired);
        if (needs_change) ::SetWindowPos(hwnd, nullptr, 0, 0, 0, 0, FRAME_REFRESH);
        if (rebuilt && visible) show_again(hwnd, maximised);
    }
    return windows;
}

void BrowserWindowTakeover::restore() {
    // Entries stay recorded after this loop, so a second call writes the same values again, and a
    // later takeover still starts from the style first seen.
    for (const auto& [window, saved] : saved_) {
        HWND hwnd = as_hwnd(window);
        if (!::IsWindow(hwnd)) continue;
        const bool visible = ::IsWindowVisible(hwnd) != FALSE;
        const bool maximised = ::IsZoomed(hwnd) != FALSE;
        // Hidden during the change, as in take_over(), so that the taskbar sees the window appear
        // with its final owner and style.
        if (visible) ::ShowWindow(hwnd, SW_HIDE);
        ::SetWindowLongPtrW(hwnd, GWLP_HWNDPARENT, static_cast<LONG_PTR>(saved.owner));
        ::SetWindowLongPtrW(hwnd, GWL_EXSTYLE, static_cast<LONG_PTR>(saved.extended_style));
        ::SetWindowPos(hwnd, nullptr, 0, 0, 0, 0, FRAME_REFRESH);
        if (visible) show_again(hwnd, maximised);
    }
}

}  // namespace bexlor::winshell
