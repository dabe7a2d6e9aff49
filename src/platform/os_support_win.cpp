/*
 * Answers the same questions through Win32 and the C runtime. The executable path needs a growing
 * buffer, and the home directory falls back from USERPROFILE to HOMEDRIVE joined with HOMEPATH.
 */
#include <windows.h>

#include <cwchar>
#include <stdexcept>
#include <system_error>

#include "platform/environment.h"
#include "platform/os_support.h"
#include "platform/utf8_path.h"

namespace bexlor::app::os {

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
            // On success the length leaves out the terminating NUL, so the string ends exactly at
            // the path.
            buffer.resize(length);
            return std::filesystem::path(buffer);
        }
        // MAX_PATH is 260, so the tries use 260, 520, 1040 characters and so on.
        buffer.resize(buffer.size() * 2);
    }
}

std::optional<std::string> environment(const std::string& name) { return platform::environment_variable(name); }

// The browsers run with their sandbox under an administrator account too.
bool running_as_superuser() { return false; }

std::optional<std::filesystem::path> home_directory() {
    if (auto profile = environment("USERPROFILE"); profile && !profile->empty()) return platform::path_from_utf8(*profile);
    auto drive = environment("HOMEDRIVE");
    auto path = environment("HOMEPATH");
    // The parts are joined as text: "C:" and "\Users\ann" give "C:\Users\ann". An empty HOMEPATH
    // is refused, as a bare "C:" means the drive's current directory.
    if (drive && path && !path->empty()) return platform::path_from_utf8(*drive + *path);
    return std::nullopt;
}

// Microsoft's localtime_s takes the result first, the reverse of localtime_r.
std::tm local_time(std::time_t when) {
    std::tm result{};
    ::localtime_s(&result, &when);
    return result;
}

}  // namespace bexlor::app::os
