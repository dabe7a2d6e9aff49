// The window identity and the taskbar take-over against a stand-in browser in a child process.
#include <windows.h>
#include <objbase.h>
#include <propsys.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include <sstream>

#include "launch/browser_process.h"
#include "launch/launch_points.h"
#include "platform/process.h"
#include "platform/win_text.h"
#include "win_test_support.h"
#include "winshell/appusermodel.h"
#include "winshell/com_ptr.h"
#include "winshell/taskbar_proxy.h"
#include "winshell/window_identity.h"

namespace bexlor::winshell {
namespace {

namespace fs = std::filesystem;

// WindowHandle is an integer in these tests, read from a text file and compared with 0, so Win32
// calls need it cast back to a HWND.
HWND hwnd_of(WindowHandle handle) { return reinterpret_cast<HWND>(handle); }

std::wstring text_of(WindowHandle window) {
    wchar_t buffer[512] = {};
    ::GetWindowTextW(hwnd_of(window), buffer, 512);
    return buffer;
}

std::wstring window_property(WindowHandle window, DWORD property_id) {
    ComPtr<IPropertyStore> store;
    if (FAILED(::SHGetPropertyStoreForWindow(hwnd_of(window), IID_IPropertyStore, store.put_void()))) return L"<none>";
    PROPVARIANT value;
    ::PropVariantInit(&value);
    std::wstring text;
    // pwszVal shares a union with the other value types, so it is read only once vt says
    // VT_LPWSTR. The text is copied because PropVariantClear below frees the original.
    if (SUCCEEDED(store->GetValue(app_user_model_key(property_id), &value)) && value.vt == VT_LPWSTR) {
        text = value.pwszVal;
    }
    ::PropVariantClear(&value);
    return text;
}

// Each test gets its own child process with three windows: hidden_, visible_, and owned_, whose
// owner is visible_. The child reports their handles through a text file, so the tests can compare
// what the library finds with what exists.
class StandInBrowser : public ::testing::Test {
protected:
    // A failed ASSERT here skips the test body, but TearDown still runs and must cope with a child
    // that never reported.
    void SetUp() override {
        ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
        fs::path handles = temp_.path() / "handles.txt";
        // The UTF-8 bytes are copied into std::string because path::string() would convert to the
        // ANSI code page and could lose characters of the folder name.
        std::u8string program = (wintest::own_directory() / "fake_browser.exe").u8string();
        std::u8string handles_arg = handles.u8string();
        browser_.emplace(platform::Process::start(
            {std::string(program.begin(), program.end()), std::string(handles_arg.begin(), handles_arg.end())}));
        // The file may be seen before the stand-in has written all three handles.
        ASSERT_TRUE(bexlor::test::wait_until(
            [&] {
                std::error_code ec;
                if (!fs::exists(handles, ec)) return false;
                // The order is hidden, visible, owned. With two numbers in the file the third read
                // fails and owned_ stays 0, so the polling goes on.
                std::istringstream(wintest::read_text(handles)) >> hidden_ >> visible_ >> owned_;
                return owned_ != 0;
            },
            std::chrono::seconds(20)))
            << "the stand-in browser did not start";
        icon_ = temp_.path() / "profile.ico";
        wintest::write_icon(icon_);
    }
    void TearDown() override {
        // One test empties browser_ and another closes the child itself, so only a child still
        // running is killed. It is waited for here because temp_, which holds its handles file, is
        // destroyed after TearDown.
        if (browser_ && !browser_->poll()) {
            browser_->kill();
            browser_->wait(std::chrono::seconds(10));
        }
        ::CoUninitialize();
    }
    unsigned long pid() const { return static_cast<unsigned long>(browser_->pid()); }

    wintest::TempFolder temp_;
    std::optional<platform::Process> browser_;
    WindowHandle hidden_ = 0, visible_ = 0, owned_ = 0;
    fs::path icon_;
};

// The child was started by the test process, so its id has to appear in our tree. The list search
// reports hidden windows as well as shown ones, while the single search settles on the shown one.
TEST_F(StandInBrowser, SearchFindsTheTreesBrowserWindows) {
    EXPECT_TRUE(process_tree(::GetCurrentProcessId()).contains(pid()));
    auto unowned = find_browser_windows(pid());
    EXPECT_EQ(std::count(unowned.begin(), unowned.end(), hidden_), 1);
    EXPECT_EQ(std::count(unowned.begin(), unowned.end(), visible_), 1);
    EXPECT_EQ(std::count(unowned.begin(), unowned.end(), owned_), 0);
    // The second argument adds owned windows, which the default search leaves out.
    auto all = find_browser_windows(pid(), true);
    EXPECT_EQ(std::count(all.begin(), all.end(), owned_), 1);
    EXPECT_EQ(find_browser_window(pid()), visible_);
    EXPECT_TRUE(find_browser_windows(::GetCurrentProcessId() + 100000).empty());
}

// A browser makes hidden windows of its class first; the identity waits for the one it shows.
TEST(StandInBrowserStarting, IdentityWaitsForTheShownWindow) {
    // No fixture here: this child needs an extra switch, and the checks have to start while its
    // main window is still hidden.
    wintest::TempFolder temp;
    const fs::path handles = temp.path() / "handles.txt";
    const std::u8string program = (wintest::own_directory() / "fake_browser.exe").u8string();
    const std::u8string handles_arg = handles.u8string();
    platform::Process browser = platform::Process::start({std::string(program.begin(), program.end()),
                                                          std::string(handles_arg.begin(), handles_arg.end()),
                                                          "--show-after-ms=1500"});
    const auto pid = static_cast<unsigned long>(browser.pid());
    ASSERT_TRUE(bexlor::test::wait_until([&] { return !find_browser_windows(pid).empty(); }, std::chrono::seconds(20)))
        << "the stand-in browser made no window";
    // Only hidden windows exist so far, so the single search must answer 0. This holds just for
    // the 1500 ms before the child shows its window.
    EXPECT_EQ(find_browser_window(pid), 0u);

    // The icon need not exist when the identity is built, but attach fails without it, so the file
    // is written in between, at the path the identity reports.
    WindowsWindowIdentity identity(pid, "Профиль", "", temp.path() / "profile.ico");
    wintest::write_icon(identity.icon_path());
    ASSERT_TRUE(identity.attach(Seconds(20))) << identity.last_error();
    ASSERT_TRUE(bexlor::test::wait_until([&] { return fs::exists(handles); }, std::chrono::seconds(20)));
    WindowHandle hidden = 0, visible = 0;
    std::istringstream(wintest::read_text(handles)) >> hidden >> visible;
    EXPECT_EQ(identity.hwnd(), visible);
    // The first title may reach the window before its message loop runs; the poll sends it again.
    EXPECT_TRUE(bexlor::test::wait_until(
        [&] {
            identity.refresh();
            return text_of(visible) == L"Профиль \u2014 Chrome";
        },
        std::chrono::seconds(10)));
    EXPECT_EQ(text_of(hidden), L"Hidden");

    EXPECT_TRUE(identity.close(Seconds(10)));
    EXPECT_EQ(browser.wait(std::chrono::seconds(20)), 0);
    identity.dispose();
}

TEST_F(StandInBrowser, IdentityIsAppliedKeptAndClosed) {
    // Spaces around the name are to be trimmed, giving "Рабочий — Edge". The empty application id
    // asks for one built from the process id: for 4120 it is "Bexlor.Browser.Profile.pid4120".
    WindowsWindowIdentity identity(pid(), "  Рабочий ", "", icon_, "Edge");
    EXPECT_EQ(identity.app_id(), "Bexlor.Browser.Profile.pid" + std::to_string(pid()));
    ASSERT_TRUE(identity.attach(Seconds(10))) << identity.last_error();
    EXPECT_EQ(identity.hwnd(), visible_);
    EXPECT_EQ(text_of(visible_), L"Рабочий \u2014 Edge");
    if (!wintest::running_under_wine()) {
        EXPECT_EQ(window_property(visible_, APP_USER_MODEL_ID), platform::win::to_wide(identity.app_id()));
        // The value has the form path,index, where 0 is the first icon of the file. The path is
        // absolute because the shell reads it without knowing our working folder.
        EXPECT_EQ(window_property(visible_, RELAUNCH_ICON_RESOURCE), fs::absolute(icon_).wstring() + L",0");
        EXPECT_NE(::SendMessageW(hwnd_of(visible_), WM_GETICON, ICON_SMALL, 0), 0);
        EXPECT_NE(::SendMessageW(hwnd_of(visible_), WM_GETICON, ICON_BIG, 0), 0);
    }

    ::SetWindowTextW(hwnd_of(visible_), L"Another page");
    // The title was just changed as a page would change it; one refresh has to put the profile's
    // title back.
    identity.refresh();
    EXPECT_EQ(text_of(visible_), L"Рабочий \u2014 Edge");

    // Icons already loaded are sent again even when the file has gone.
    fs::remove(icon_);
    EXPECT_NO_THROW(identity.apply(true));

    EXPECT_TRUE(identity.close(Seconds(10)));
    EXPECT_FALSE(identity.is_alive());
    EXPECT_EQ(browser_->wait(std::chrono::seconds(20)), 0);
    identity.dispose();
    EXPECT_EQ(identity.hwnd(), 0u);
}

TEST_F(StandInBrowser, TaskkillEndsTheBrowser) {
    if (wintest::running_under_wine()) GTEST_SKIP() << "Wine's taskkill does not end process trees (/T)";
    launch::ChildBrowserProcess process(std::move(*browser_));
    // An optional still counts as filled after its value is moved out, so it is reset to keep
    // TearDown from polling a moved-from process.
    browser_.reset();
    launch::launch_points::terminate_browser_tree(process);
    EXPECT_NO_THROW(process.wait(std::chrono::seconds(20)));
    // Windows vanish with the process that made them, so a dead handle confirms the end
    // independently of the wait.
    EXPECT_FALSE(::IsWindow(hwnd_of(visible_)));
}

TEST_F(StandInBrowser, MissingIconFailsTheAttachWithItsReason) {
    WindowsWindowIdentity identity(pid(), "P", "App.Id", temp_.path() / "none.ico");
    // The shown window exists since SetUp, so zero seconds suffice to find it and the missing file
    // is what makes attach fail.
    EXPECT_FALSE(identity.attach(Seconds(0)));
    EXPECT_TRUE(identity.last_error().starts_with("Файл иконки не найден: ")) << identity.last_error();
}

LRESULT CALLBACK plain_procedure(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);

// Icons are process-private under Wine, so the icon steps are watched on a window of our own.
TEST(OwnBrowserWindow, IdentitySetsWindowAndClassIcons) {
    wintest::TempFolder temp;
    fs::path icon = temp.path() / "profile.ico";
    wintest::write_icon(icon);
    WNDCLASSW window_class{};
    window_class.lpfnWndProc = plain_procedure;
    window_class.hInstance = ::GetModuleHandleW(nullptr);
    // attach gets only a process id, so our window needs a class name the search takes for a
    // browser's and must be visible from the start.
    window_class.lpszClassName = L"Chrome_WidgetWin_7";
    ::RegisterClassW(&window_class);
    HWND window = ::CreateWindowExW(0, L"Chrome_WidgetWin_7", L"Page", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0, 200,
                                    100, nullptr, nullptr, window_class.hInstance, nullptr);
    ASSERT_NE(window, nullptr);
    // With an empty last argument the title falls back to "Chrome".
    WindowsWindowIdentity identity(::GetCurrentProcessId(), "Личный", "App.Own", icon, "");
    ASSERT_TRUE(identity.attach(Seconds(0))) << identity.last_error();
    EXPECT_EQ(identity.hwnd(), reinterpret_cast<WindowHandle>(window));
    EXPECT_EQ(text_of(identity.hwnd()), L"Личный — Chrome");
    // The window belongs to this thread, so SendMessageW calls its procedure directly and no
    // message loop is needed.
    EXPECT_NE(::SendMessageW(window, WM_GETICON, ICON_SMALL, 0), 0);
    EXPECT_NE(::SendMessageW(window, WM_GETICON, ICON_BIG, 0), 0);
    EXPECT_NE(::GetClassLongPtrW(window, GCLP_HICON), 0u);
    EXPECT_NE(::GetClassLongPtrW(window, GCLP_HICONSM), 0u);
    identity.dispose();
    ::DestroyWindow(window);
}

LRESULT CALLBACK plain_procedure(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    // DefWindowProcW stores icons sent with WM_SETICON and returns them for WM_GETICON, which the
    // icon checks above depend on.
    return ::DefWindowProcW(hwnd, message, wparam, lparam);
}

// What the Qt proxy window is to Windows: a small top-level window off every screen.
HWND make_proxy_window() {
    WNDCLASSW window_class{};
    window_class.lpfnWndProc = plain_procedure;
    window_class.hInstance = ::GetModuleHandleW(nullptr);
    window_class.lpszClassName = L"BexlorTestProxy";
    ::RegisterClassW(&window_class);  // fails harmlessly when a test before registered it
    // WS_VISIBLE is left out, so the window is hidden as well as off screen. A class registered by
    // an earlier test has the same procedure and serves again.
    return ::CreateWindowExW(0, L"BexlorTestProxy", L"Рабочий", WS_OVERLAPPEDWINDOW, -32000, -32000, 2, 2, nullptr,
                             nullptr, window_class.hInstance, nullptr);
}

TEST_F(StandInBrowser, TakeOverMakesBrowserWindowsOwnedToolWindowsAndRestoreGivesThemBack) {
    HWND proxy = make_proxy_window();
    ASSERT_NE(proxy, nullptr);
    auto proxy_handle = reinterpret_cast<WindowHandle>(proxy);
    prepare_taskbar_proxy_window(proxy_handle, "Рабочий профиль", "Bexlor.Profile.X", icon_);
    EXPECT_EQ(text_of(proxy_handle), L"Рабочий профиль");
    // WS_EX_APPWINDOW asks for a taskbar button, which the proxy needs once the browser windows
    // give up theirs.
    EXPECT_NE(::GetWindowLongPtrW(proxy, GWL_EXSTYLE) & WS_EX_APPWINDOW, 0);
    if (!wintest::running_under_wine()) {
        EXPECT_EQ(window_property(proxy_handle, APP_USER_MODEL_ID), L"Bexlor.Profile.X");
    }

    // Kept to show that restore brings back exactly the same style bits.
    const LONG_PTR style_before = ::GetWindowLongPtrW(hwnd_of(visible_), GWL_EXSTYLE);
    BrowserWindowTakeover takeover(proxy_handle, visible_, pid());
    auto taken = takeover.take_over();
    EXPECT_EQ(std::count(taken.begin(), taken.end(), visible_), 1);
    EXPECT_EQ(std::count(taken.begin(), taken.end(), owned_), 1);
    EXPECT_EQ(std::count(taken.begin(), taken.end(), hidden_), 0);
    update_taskbar_tabs(proxy_handle, taken);
    for (WindowHandle window : taken) {
        // owned_ belonged to visible_ before; during the take-over both hang directly from the
        // proxy.
        EXPECT_EQ(::GetWindow(hwnd_of(window), GW_OWNER), proxy);
        LONG_PTR style = ::GetWindowLongPtrW(hwnd_of(window), GWL_EXSTYLE);
        // A tool window gets no taskbar button, but a leftover WS_EX_APPWINDOW would force one, so
        // both bits are checked.
        EXPECT_NE(style & WS_EX_TOOLWINDOW, 0);
        EXPECT_EQ(style & WS_EX_APPWINDOW, 0);
        EXPECT_TRUE(::IsWindowVisible(hwnd_of(window)));
    }
    EXPECT_EQ(takeover.take_over().size(), taken.size());  // a second pass finds them as they are

    takeover.restore();
    EXPECT_EQ(::GetWindow(hwnd_of(visible_), GW_OWNER), nullptr);
    // Restore has to bring back the earlier owner, which for owned_ is visible_ and not null.
    EXPECT_EQ(::GetWindow(hwnd_of(owned_), GW_OWNER), hwnd_of(visible_));
    EXPECT_EQ(::GetWindowLongPtrW(hwnd_of(visible_), GWL_EXSTYLE), style_before);
    ::DestroyWindow(proxy);
}

TEST_F(StandInBrowser, MaximisedBrowserWindowStaysMaximisedThroughTakeOverAndRestore) {
    HWND proxy = make_proxy_window();
    ASSERT_NE(proxy, nullptr);
    HWND browser = hwnd_of(visible_);
    ::ShowWindow(browser, SW_MAXIMIZE);
    // The window lives in another process, so its state is polled and not assumed right after
    // ShowWindow.
    ASSERT_TRUE(bexlor::test::wait_until([&] { return ::IsZoomed(browser) != FALSE; }, std::chrono::seconds(20)));

    BrowserWindowTakeover takeover(reinterpret_cast<WindowHandle>(proxy), visible_, pid());
    takeover.take_over();
    EXPECT_EQ(::GetWindow(browser, GW_OWNER), proxy);
    EXPECT_TRUE(::IsWindowVisible(browser));
    // The change of owner and style must cost the window neither its visibility nor its maximised
    // state.
    EXPECT_TRUE(::IsZoomed(browser));

    // The browser changes its own style later: the next pass makes it a tool window again.
    ::SetWindowLongPtrW(browser, GWL_EXSTYLE, ::GetWindowLongPtrW(browser, GWL_EXSTYLE) | WS_EX_APPWINDOW);
    takeover.take_over();
    // The bit set from outside must be gone again, without the window dropping to its normal size.
    EXPECT_EQ(::GetWindowLongPtrW(browser, GWL_EXSTYLE) & WS_EX_APPWINDOW, 0);
    EXPECT_TRUE(::IsZoomed(browser));

    takeover.restore();
    EXPECT_EQ(::GetWindow(browser, GW_OWNER), nullptr);
    EXPECT_TRUE(::IsWindowVisible(browser));
    EXPECT_TRUE(::IsZoomed(browser));
    ::DestroyWindow(proxy);
}

}  // namespace
}  // namespace bexlor::winshell
