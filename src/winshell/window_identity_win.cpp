/*
 * Finds the main window of a browser process tree and gives it the profile's own title, icons and
 * taskbar identity. attach() polls until a window turns up and applies everything to it; refresh()
 * is meant for repeated calls and corrects the title, re-applies at intervals, or attaches again
 * once the window is gone. The window handle, the loaded icons and the COM membership are shared
 * state that dispose() gives up. Failures in setting the identity travel as WindowsIdentityError,
 * which attach() and refresh() turn into last_error_.
 */
#include <windows.h>
#include <objbase.h>
#include <propsys.h>
#include <shellapi.h>
#include <tlhelp32.h>

#include <algorithm>
#include <map>
#include <thread>

#include "platform/utf8_path.h"
#include "platform/win_text.h"
#include "winshell/appusermodel.h"
#include "winshell/com_ptr.h"
#include "winshell/hresult_text.h"
#include "winshell/window_identity.h"

namespace bexlor::winshell {

namespace {

using Clock = std::chrono::steady_clock;
// Shortest time between two full applies from refresh(); the title check runs on every call
// regardless.
constexpr auto APPLY_INTERVAL = std::chrono::milliseconds(2000);
// Counts successful forced applies, including the one made by attach(). After a first attach,
// refresh() therefore forces four more and then applies without clearing the app id.
constexpr int FORCED_APPLY_LIMIT = 5;

HWND as_hwnd(WindowHandle handle) { return reinterpret_cast<HWND>(handle); }
WindowHandle as_handle(HWND hwnd) { return reinterpret_cast<WindowHandle>(hwnd); }

struct Search {
    std::set<unsigned long> tree;
    bool include_owned = false;
    std::vector<WindowHandle> found;
};

// Returns TRUE on every path, because FALSE would end the enumeration before the remaining windows
// were seen.
BOOL CALLBACK collect_window(HWND hwnd, LPARAM context) {
    auto& search = *reinterpret_cast<Search*>(context);
    DWORD pid = 0;
    ::GetWindowThreadProcessId(hwnd, &pid);
    if (!search.tree.contains(pid)) return TRUE;
    // An owned window, such as a dialog, has GW_OWNER set; it is skipped unless the caller asked
    // for it.
    if (!search.include_owned && ::GetWindow(hwnd, GW_OWNER) != nullptr) return TRUE;
    wchar_t class_name[256] = {};
    ::GetClassNameW(hwnd, class_name, 256);
    // The prefix match accepts names such as Chrome_WidgetWin_0 and Chrome_WidgetWin_1. If the
    // class name cannot be read, the buffer stays empty and the window is left out.
    if (std::wstring_view(class_name).starts_with(L"Chrome_WidgetWin_")) search.found.push_back(as_handle(hwnd));
    return TRUE;
}

// The browser's windows belong to another process: a message to one waits for its thread, so
// a hung browser would hold the caller (the window's run-state poll). Give up after a moment.
constexpr UINT FOREIGN_SEND_TIMEOUT_MS = 100;

// Neither the reply nor a time-out is reported, so callers cannot tell whether the window took the
// message.
void send_to_foreign_window(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    DWORD_PTR ignored = 0;
    ::SendMessageTimeoutW(hwnd, message, wparam, lparam, SMTO_NORMAL | SMTO_ABORTIFHUNG, FOREIGN_SEND_TIMEOUT_MS,
                          &ignored);
}

void set_foreign_window_text(HWND hwnd, const std::string& text) {
    // The send is synchronous, so the local string outlives the use of its pointer; a posted
    // message would not give that guarantee.
    const std::wstring wide = platform::win::to_wide(text);
    send_to_foreign_window(hwnd, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(wide.c_str()));
}

std::string window_text(HWND hwnd) {
    int length = ::GetWindowTextLengthW(hwnd);
    // One extra place is for the terminator: a five-character title gets a buffer of six, and the
    // resize below cuts it back to the five characters read. A failed read gives an empty string.
    std::wstring text(static_cast<std::size_t>(std::max(length, 0) + 1), L'\0');
    int got = ::GetWindowTextW(hwnd, text.data(), static_cast<int>(text.size()));
    text.resize(static_cast<std::size_t>(std::max(got, 0)));
    return platform::win::to_utf8(text);
}

}  // namespace

// Takes one snapshot of all processes and grows the set from the root until a pass adds nothing.
// If the snapshot fails, the result is the root alone.
std::set<unsigned long> process_tree(unsigned long root_pid) {
    std::set<unsigned long> tree{root_pid};
    platform::win::UniqueHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snapshot.valid()) return tree;
    std::vector<std::pair<unsigned long, unsigned long>> parents;  // (pid, parent pid)
    PROCESSENTRY32W entry{};
    // Process32FirstW fails unless the structure's size is set beforehand.
    entry.dwSize = sizeof entry;
    for (BOOL more = ::Process32FirstW(snapshot.get(), &entry); more; more = ::Process32NextW(snapshot.get(), &entry)) {
        parents.emplace_back(entry.th32ProcessID, entry.th32ParentProcessID);
    }
    // One pass is not enough, because a child may be listed before its parent. With root 10 and
    // pairs (30,20), (20,10), the first pass adds 20, the second adds 30 and the third ends the
    // loop. Skipping pids already present guarantees that it ends.
    for (bool grew = true; grew;) {
        grew = false;
        for (const auto& [pid, parent] : parents) {
            if (tree.contains(parent) && !tree.contains(pid)) {
                tree.insert(pid);
                grew = true;
            }
        }
    }
    return tree;
}

std::vector<WindowHandle> find_browser_windows(unsigned long root_pid, bool include_owned) {
    // EnumWindows returns only after the last callback, so passing a pointer to this local is
    // valid.
    Search search{process_tree(root_pid), include_owned, {}};
    ::EnumWindows(collect_window, reinterpret_cast<LPARAM>(&search));
    return search.found;
}

WindowHandle find_browser_window(unsigned long root_pid) {
    // Takes the first visible window without an owner, in enumeration order, so a dialog is not
    // mistaken for the main window. Returns 0 when there is none.
    for (WindowHandle window : find_browser_windows(root_pid, false)) {
        if (::IsWindowVisible(as_hwnd(window))) return window;
    }
    return 0;
}

// Writes the properties in the order given and throws at the first failure, so those before it
// stay written.
void set_window_properties(WindowHandle window, const WindowProperties& properties) {
    ComPtr<IPropertyStore> store;
    HRESULT hr = ::SHGetPropertyStoreForWindow(as_hwnd(window), IID_IPropertyStore, store.put_void());
    if (FAILED(hr) || !store) {
        throw WindowsIdentityError("SHGetPropertyStoreForWindow завершился с кодом 0x" + hex_code(hr) + ".");
    }
    for (const auto& [property_id, text] : properties) {
        // A nullopt passes a null pointer, which is distinct from an empty string. The named local
        // keeps the characters alive until SetValue returns.
        std::wstring wide = text ? platform::win::to_wide(*text) : std::wstring();
        PROPVARIANT value = borrowed_text(text ? wide.c_str() : nullptr);
        hr = store->SetValue(app_user_model_key(property_id), value);
        if (FAILED(hr)) {
            throw WindowsIdentityError("IPropertyStore.SetValue(pid=" + std::to_string(property_id) +
                                       ") завершился с кодом 0x" + hex_code(hr) + ".");
        }
    }
}

WindowsWindowIdentity::~WindowsWindowIdentity() { dispose(); }

// Tries at least once, even with a zero or negative time-out, since the deadline is checked after
// the attempt. When apply() throws, the error is kept and the search repeats; hwnd_ may then still
// be set although the result is false.
bool WindowsWindowIdentity::attach(Seconds timeout) {
    if (!com_tried_) {
        com_tried_ = true;
        HRESULT hr = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
        // S_FALSE means COM was already initialised on this thread, yet it too must be matched by
        // CoUninitialize. Any other result leaves nothing to undo.
        com_joined_ = hr == S_OK || hr == S_FALSE;
    }
    auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::max(timeout, Seconds(0)));
    for (;;) {
        hwnd_ = find_browser_window(root_pid_);
        if (hwnd_ != 0) {
            try {
                apply(true);
                last_error_.clear();
                return true;
            } catch (const WindowsIdentityError& error) {
                last_error_ = error.what();
            }
        }
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(80));
    }
}

bool WindowsWindowIdentity::is_alive() const { return hwnd_ != 0 && ::IsWindow(as_hwnd(hwnd_)); }

// The app id is cleared first when forced and written last, so the window takes its identity with
// the relaunch details, title and icons already set. A throw on the way skips last_apply_ and the
// forced count, so a failed apply does not start a new interval.
void WindowsWindowIdentity::apply(bool force_taskbar_refresh) {
    if (hwnd_ == 0) return;
    if (force_taskbar_refresh) set_window_properties(hwnd_, {{APP_USER_MODEL_ID, std::nullopt}});
    WindowProperties relaunch{{RELAUNCH_ICON_RESOURCE, relaunch_icon_resource(icon_path_)}};
    // The shell needs the relaunch command and its display name together, so both are written or
    // neither.
    if (!relaunch_command_.empty()) {
        relaunch.emplace_back(RELAUNCH_COMMAND, relaunch_command_);
        relaunch.emplace_back(RELAUNCH_DISPLAY_NAME, profile_name_);
    }
    set_window_properties(hwnd_, relaunch);
    set_foreign_window_text(as_hwnd(hwnd_), title());
    if (icons_.empty()) {
        load_and_send_icons();
    } else {
        send_icons();
    }
    set_window_properties(hwnd_, {{APP_USER_MODEL_ID, app_id_}});
    last_apply_ = Clock::now();
    if (force_taskbar_refresh) ++forced_applies_;
}

void WindowsWindowIdentity::load_and_send_icons() {
    std::error_code ec;
    // An error while checking counts as a missing file, since the error_code overload returns
    // false.
    if (!std::filesystem::exists(icon_path_, ec)) {
        throw WindowsIdentityError("Файл иконки не найден: " + platform::path_to_utf8(icon_path_));
    }
    const int small_size = ::GetSystemMetrics(SM_CXSMICON);
    const int big_size = ::GetSystemMetrics(SM_CXICON);
    // The small icon is loaded twice on purpose: each kind then has its own handle, and dispose()
    // can destroy every entry exactly once.
    const std::pair<int, int> loads[] = {{ICON_SMALL, small_size}, {ICON_SMALL2, small_size}, {ICON_BIG, big_size}};
    for (auto [kind, size] : loads) {
        HANDLE icon = ::LoadImageW(nullptr, icon_path_.c_str(), IMAGE_ICON, size, size, LR_LOADFROMFILE);
        // A size that fails to load is left out; only the loss of all three is an error.
        if (icon) icons_[kind] = icon;
    }
    if (icons_.empty()) throw WindowsIdentityError("Windows не смогла загрузить созданный файл .ico.");
    send_icons();
}

// WM_SETICON does not hand over ownership, so the handles stay in icons_ for later sends and for
// dispose().
void WindowsWindowIdentity::send_icons() {
    HWND hwnd = as_hwnd(hwnd_);
    for (int kind : {ICON_SMALL, ICON_SMALL2, ICON_BIG}) {
        auto found = icons_.find(kind);
        if (found == icons_.end()) continue;
        auto icon = reinterpret_cast<LPARAM>(found->second);
        send_to_foreign_window(hwnd, WM_SETICON, static_cast<WPARAM>(kind), icon);
        ::SetClassLongPtrW(hwnd, kind == ICON_BIG ? GCLP_HICON : GCLP_HICONSM, icon);
    }
}

void WindowsWindowIdentity::refresh() {
    if (!is_alive()) {
        // A zero time-out makes a single attempt, so a poll is not held up while the browser has
        // no window.
        attach(Seconds(0));
        return;
    }
    // The browser sets its own title as pages change, so this is compared on every call, ahead of
    // the interval check.
    if (window_text(as_hwnd(hwnd_)) != title()) {
        set_foreign_window_text(as_hwnd(hwnd_), title());
    }
    if (last_apply_ && Clock::now() - *last_apply_ < APPLY_INTERVAL) return;
    try {
        apply(forced_applies_ < FORCED_APPLY_LIMIT);
        last_error_.clear();
    } catch (const WindowsIdentityError& error) {
        last_error_ = error.what();
    }
}

bool WindowsWindowIdentity::focus() {
    if (!is_alive()) return false;
    HWND hwnd = as_hwnd(hwnd_);
    // A minimised window must be restored first, or it would be activated while still an icon.
    if (::IsIconic(hwnd)) ::ShowWindow(hwnd, SW_RESTORE);
    ::BringWindowToTop(hwnd);
    // Windows may refuse the foreground to a process that does not hold it, so the result matters.
    return ::SetForegroundWindow(hwnd) != FALSE;
}

// Clears the window's shell properties while it still exists, then asks it to close and checks
// every 100 ms. A failure to clear them does not stop the close. False means the window outlived
// the time-out, for example because the page asks before leaving.
bool WindowsWindowIdentity::close(Seconds timeout) {
    if (!is_alive()) return true;
    try {
        set_window_properties(hwnd_, {{RELAUNCH_COMMAND, std::nullopt},
                                      {RELAUNCH_ICON_RESOURCE, std::nullopt},
                                      {RELAUNCH_DISPLAY_NAME, std::nullopt},
                                      {APP_USER_MODEL_ID, std::nullopt}});
    } catch (const WindowsIdentityError&) {
    }
    ::PostMessageW(as_hwnd(hwnd_), WM_CLOSE, 0, 0);
    auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::max(timeout, Seconds(0)));
    while (Clock::now() < deadline) {
        if (!::IsWindow(as_hwnd(hwnd_))) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return !::IsWindow(as_hwnd(hwnd_));
}

// Can be called again, as the destructor does: each resource is marked as gone once released. It
// forgets the window without closing it, and must run on the thread that called attach(), because
// CoUninitialize acts per thread.
void WindowsWindowIdentity::dispose() {
    for (auto& [kind, icon] : icons_) ::DestroyIcon(static_cast<HICON>(icon));
    icons_.clear();
    hwnd_ = 0;
    if (com_joined_) ::CoUninitialize();
    com_joined_ = false;
}

}  // namespace bexlor::winshell
