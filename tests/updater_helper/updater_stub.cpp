// Stand-in for the installer and for Bexlor.exe, and the user who answers the message box.
//   (copied under another name) records "cwd|arguments" in "<exe>.calls"; exits with the number
//                               in "<exe>.exitcode", or 0
//   --sleep-until FILE          runs until FILE exists (at most 120 s): the program to wait for
//   --answer yes|no FILE        finds the "Tovane Browser" box, writes its texts to FILE, answers
#include <windows.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "wait_until.h"

namespace {

std::wstring own_path() {
    std::wstring path(32768, L'\0');
    path.resize(::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size())));
    return path;
}

std::string utf8(const std::wstring& wide) {
    if (wide.empty()) return {};
    int length = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr,
                                       nullptr);
    std::string out(static_cast<std::size_t>(length), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), length, nullptr, nullptr);
    return out;
}

BOOL CALLBACK collect_text(HWND child, LPARAM context) {
    wchar_t buffer[1024] = {};
    ::GetWindowTextW(child, buffer, 1024);
    *reinterpret_cast<std::wstring*>(context) += std::wstring(buffer) + L"\n";
    return TRUE;
}

int answer(const std::wstring& choice, const std::wstring& report) {
    HWND box = nullptr;
    const auto found = [&] { return (box = ::FindWindowW(L"#32770", L"Tovane Browser")) != nullptr; };
    if (!bexlor::test::wait_until(found, std::chrono::seconds(60), std::chrono::milliseconds(100))) return 3;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // let the box finish building
    std::wstring texts;
    ::EnumChildWindows(box, collect_text, reinterpret_cast<LPARAM>(&texts));
    std::ofstream(std::filesystem::path(report), std::ios::binary) << utf8(texts);
    int id = choice == L"yes" ? IDYES : IDNO;
    ::PostMessageW(box, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), reinterpret_cast<LPARAM>(::GetDlgItem(box, id)));
    return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc == 3 && std::wstring(argv[1]) == L"--sleep-until") {
        bexlor::test::wait_until([&] { return ::GetFileAttributesW(argv[2]) != INVALID_FILE_ATTRIBUTES; },
                                 std::chrono::seconds(120), std::chrono::milliseconds(100));
        return 0;
    }
    if (argc == 4 && std::wstring(argv[1]) == L"--answer") return answer(argv[2], argv[3]);

    const std::wstring self = own_path();
    wchar_t cwd[MAX_PATH] = {};
    ::GetCurrentDirectoryW(MAX_PATH, cwd);
    std::wstring line = std::wstring(cwd) + L"|";
    for (int i = 1; i < argc; ++i) line += (i > 1 ? L" " : L"") + std::wstring(argv[i]);
    std::ofstream(std::filesystem::path(self + L".calls"), std::ios::app | std::ios::binary) << utf8(line) << "\n";
    int code = 0;
    std::ifstream(std::filesystem::path(self + L".exitcode")) >> code;
    return code;
}
