/*
 * Answers questions about the user, environment and clock through POSIX calls; the home directory
 * comes from HOME first, then from the user database.
 */
#include "platform/environment.h"
#include "platform/os_support.h"
#include "platform/utf8_path.h"

#include <pwd.h>
#include <unistd.h>

#include <vector>

namespace bexlor::app::os {

std::optional<std::string> environment(const std::string& name) { return platform::environment_variable(name); }

// The effective user counts, so a setuid-root program is a superuser too.
bool running_as_superuser() { return ::geteuid() == 0; }

std::optional<std::filesystem::path> home_directory() {
    if (auto home = environment("HOME"); home && !home->empty()) return platform::path_from_utf8(*home);
    // No HOME (services, stripped environments): ask the user database.
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when the system names no limit; 16384 bytes are used then.
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    // A result of 0 with `found` null means there is no such user. The entry's strings live in
    // `buffer`.
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr && found->pw_dir[0] != '\0') {
        return platform::path_from_utf8(found->pw_dir);
    }
    return std::nullopt;
}

std::tm local_time(std::time_t when) {
    std::tm result{};
    ::localtime_r(&when, &result);
    return result;
}

}  // namespace bexlor::app::os
