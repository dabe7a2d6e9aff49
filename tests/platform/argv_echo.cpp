// Writes each argument it got (after the first, the output file) on its own line, then the
// value of BEXLOR_ECHO if set, so a test can see what the child really received.
// With "--sleep MS" it only sleeps: a child that outlives a short wait. With "--probe-handle N"
// it exits with 10 when handle value N is open in it, 11 when not.
#include <windows.h>

#include <filesystem>
#include <cstdint>
#include <fstream>
#include <string>

int wmain(int argc, wchar_t** argv) {
    if (argc == 3 && std::wstring(argv[1]) == L"--sleep") {
        ::Sleep(static_cast<DWORD>(std::stoul(argv[2])));
        return 0;
    }
    if (argc == 3 && std::wstring(argv[1]) == L"--probe-handle") {
        DWORD flags = 0;
        HANDLE handle = reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(std::stoull(argv[2])));
        return ::GetHandleInformation(handle, &flags) ? 10 : 11;
    }
    if (argc < 2) return 2;
    std::wstring out;
    for (int i = 2; i < argc; ++i) out += std::wstring(argv[i]) + L"\n";
    wchar_t value[256] = {};
    if (::GetEnvironmentVariableW(L"BEXLOR_ECHO", value, 256) > 0) out += L"BEXLOR_ECHO=" + std::wstring(value) + L"\n";
    int length = ::WideCharToMultiByte(CP_UTF8, 0, out.data(), static_cast<int>(out.size()), nullptr, 0, nullptr, nullptr);
    std::string utf8(static_cast<std::size_t>(length), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, out.data(), static_cast<int>(out.size()), utf8.data(), length, nullptr, nullptr);
    std::ofstream(std::filesystem::path(argv[1]), std::ios::binary) << utf8;
    return 0;
}
