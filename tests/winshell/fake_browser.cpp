// A stand-in browser: windows of the browser's class, one hidden, one visible with a page title
// and one owned by the visible one. Writes "hidden visible owned" handles to the file it is given
// and runs until its visible window is closed.
// Started as a browser (with --user-data-dir=<folder>), it writes instead, every 200 ms, what the
// shell sees of its visible window to <folder>\shell_view.txt. With --show-after-ms=<n> it shows
// its windows only n ms after the hidden one, as a browser starting up does.
#include <windows.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

namespace {

HWND visible_window = nullptr;
std::filesystem::path shell_view_file;

std::string utf8_text(HWND window) {
    wchar_t buffer[512] = {};
    const int length = window ? ::GetWindowTextW(window, buffer, 512) : 0;
    const int size = ::WideCharToMultiByte(CP_UTF8, 0, buffer, length, nullptr, 0, nullptr, nullptr);
    std::string text(static_cast<std::size_t>(size), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, buffer, length, text.data(), static_cast<int>(text.size()), nullptr, nullptr);
    return text;
}

// Written whole and then moved into place, so a reader never sees half of it.
void write_file(const std::filesystem::path& path, const std::string& text) {
    const std::filesystem::path temporary = path.wstring() + L".tmp";
    std::ofstream(temporary, std::ios::binary) << text;
    ::MoveFileExW(temporary.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING);
}

void write_shell_view() {
    const HWND owner = ::GetWindow(visible_window, GW_OWNER);
    const auto style = static_cast<DWORD>(::GetWindowLongPtrW(visible_window, GWL_EXSTYLE));
    const auto owner_style = owner ? static_cast<DWORD>(::GetWindowLongPtrW(owner, GWL_EXSTYLE)) : 0;
    write_file(shell_view_file, "title=" + utf8_text(visible_window) + "\nowner_title=" + utf8_text(owner) +
                                    "\ntool_window=" + std::to_string((style & WS_EX_TOOLWINDOW) != 0) +
                                    "\nowner_app_window=" + std::to_string((owner_style & WS_EX_APPWINDOW) != 0) +
                                    "\n");
}

LRESULT CALLBACK window_procedure(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_CLOSE && hwnd == visible_window) {
        ::DestroyWindow(hwnd);
        return 0;
    }
    if (message == WM_TIMER && hwnd == visible_window) write_shell_view();
    if (message == WM_DESTROY && hwnd == visible_window) ::PostQuitMessage(0);
    return ::DefWindowProcW(hwnd, message, wparam, lparam);
}

// The value of the first argument that starts with `name`, if any.
std::optional<std::wstring> switch_value(int argc, wchar_t** argv, std::wstring_view name) {
    for (int i = 1; i < argc; ++i) {
        if (std::wstring_view(argv[i]).starts_with(name)) return std::wstring(argv[i] + name.size());
    }
    return std::nullopt;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc < 2) return 2;
    WNDCLASSW window_class{};
    window_class.lpfnWndProc = window_procedure;
    window_class.hInstance = ::GetModuleHandleW(nullptr);
    window_class.lpszClassName = L"Chrome_WidgetWin_1";
    if (!::RegisterClassW(&window_class)) return 3;
    auto make = [&](const wchar_t* title, DWORD style, HWND owner) {
        return ::CreateWindowExW(0, L"Chrome_WidgetWin_1", title, WS_OVERLAPPEDWINDOW | style, 10, 10, 300, 200, owner,
                                 nullptr, window_class.hInstance, nullptr);
    };
    HWND hidden = make(L"Hidden", 0, nullptr);
    if (const auto show_after = switch_value(argc, argv, L"--show-after-ms=")) {
        ::Sleep(static_cast<DWORD>(std::stoul(*show_after)));
    }
    visible_window = make(L"Page title", WS_VISIBLE, nullptr);
    HWND owned = make(L"Owned", WS_VISIBLE, visible_window);
    if (!hidden || !visible_window || !owned) return 4;
    if (const auto data_dir = switch_value(argc, argv, L"--user-data-dir=")) {
        shell_view_file = std::filesystem::path(*data_dir) / "shell_view.txt";
        ::SetTimer(visible_window, 1, 200, nullptr);
    } else {
        write_file(argv[1], std::to_string(reinterpret_cast<std::uintptr_t>(hidden)) + ' ' +
                                std::to_string(reinterpret_cast<std::uintptr_t>(visible_window)) + ' ' +
                                std::to_string(reinterpret_cast<std::uintptr_t>(owned)) + '\n');
    }
    MSG message;
    while (::GetMessageW(&message, nullptr, 0, 0) > 0) {
        ::TranslateMessage(&message);
        ::DispatchMessageW(&message);
    }
    return 0;
}
