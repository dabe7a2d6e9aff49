// A stand-in browser: windows of the browser's class, one hidden, one visible with a page title
// and one owned by the visible one. Writes "hidden visible owned" handles to the file it is given
// and runs until its visible window is closed.
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <cstdint>
#include <string>

namespace {

HWND visible_window = nullptr;

LRESULT CALLBACK window_procedure(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_CLOSE && hwnd == visible_window) {
        ::DestroyWindow(hwnd);
        return 0;
    }
    if (message == WM_DESTROY && hwnd == visible_window) ::PostQuitMessage(0);
    return ::DefWindowProcW(hwnd, message, wparam, lparam);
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
    visible_window = make(L"Page title", WS_VISIBLE, nullptr);
    HWND owned = make(L"Owned", WS_VISIBLE, visible_window);
    if (!hidden || !visible_window || !owned) return 4;
    {
        std::ofstream out(std::filesystem::path(argv[1] + std::wstring(L".tmp")));
        out << reinterpret_cast<std::uintptr_t>(hidden) << ' ' << reinterpret_cast<std::uintptr_t>(visible_window)
            << ' ' << reinterpret_cast<std::uintptr_t>(owned) << '\n';
    }
    ::MoveFileExW((argv[1] + std::wstring(L".tmp")).c_str(), argv[1], MOVEFILE_REPLACE_EXISTING);
    MSG message;
    while (::GetMessageW(&message, nullptr, 0, 0) > 0) {
        ::TranslateMessage(&message);
        ::DispatchMessageW(&message);
    }
    return 0;
}
