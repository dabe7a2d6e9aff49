#include <windows.h>

#include <cwchar>
#include <stdexcept>
#include <system_error>

#include "platform/os_support.h"
#include "platform/utf8_path.h"

namespace bexlor::app::os {

namespace {

std::wstring widen(const std::string& text) {
    if (text.empty()) return {};
    int length = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring result(static_cast<std::size_t>(length), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), result.data(), length);
    return result;
}

std::string narrow(const std::wstring& text) {
    if (text.empty()) return {};
    int length = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                       nullptr, nullptr);
    std::string result(static_cast<std::size_t>(length), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), result.data(), length, nullptr,
                          nullptr);
    return result;
}

}  // namespace

std::filesystem::path executable_path() {
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        DWORD length = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (length == 0) {
            throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(),
                                    "GetModuleFileNameW");
        }
        // A full buffer means the path was cut short: grow and ask again.
        if (length < buffer.size()) {
            buffer.resize(length);
            return std::filesystem::path(buffer);
        }
        buffer.resize(buffer.size() * 2);
    }
}

std::optional<std::string> environment(const std::string& name) {
    std::wstring wide_name = widen(name);
    // A variable set to the empty text also returns 0; only the error code tells them apart.
    ::SetLastError(ERROR_SUCCESS);
    DWORD length = ::GetEnvironmentVariableW(wide_name.c_str(), nullptr, 0);
    if (length == 0) {
        if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
        return std::string();
    }
    std::wstring value(length, L'\0');
    length = ::GetEnvironmentVariableW(wide_name.c_str(), value.data(), length);
    value.resize(length);
    return narrow(value);
}

// The browsers run with their sandbox under an administrator account too.
bool running_as_superuser() { return false; }

std::optional<std::filesystem::path> home_directory() {
    if (auto profile = environment("USERPROFILE"); profile && !profile->empty()) return platform::path_from_utf8(*profile);
    auto drive = environment("HOMEDRIVE");
    auto path = environment("HOMEPATH");
    if (drive && path && !path->empty()) return platform::path_from_utf8(*drive + *path);
    return std::nullopt;
}

std::tm local_time(std::time_t when) {
    std::tm result{};
    ::localtime_s(&result, &when);
    return result;
}

}  // namespace bexlor::app::os
