#include "launch/running_browser.h"

#include <unistd.h>

#include <charconv>
#include <string>
#include <system_error>

#include "platform/process_family.h"
#include "platform/utf8_path.h"

namespace bexlor::launch {

namespace {

// Chromium's lock in the data folder: a symbolic link to "<host name>-<process ID>".
std::optional<long> lock_holder(const std::filesystem::path& data_dir) {
    std::error_code ec;
    const std::string target = std::filesystem::read_symlink(data_dir / "SingletonLock", ec).string();
    const auto dash = target.rfind('-');
    if (ec || dash == std::string::npos) return std::nullopt;
    char host[256] = {};
    if (::gethostname(host, sizeof(host) - 1) != 0 || target.compare(0, dash, host) != 0) return std::nullopt;
    long pid = 0;
    const char* digits = target.data() + dash + 1;
    const auto [end, error] = std::from_chars(digits, target.data() + target.size(), pid);
    if (error != std::errc() || end != target.data() + target.size() || pid <= 0) return std::nullopt;
    return pid;
}

}  // namespace

std::optional<long> browser_running_on(const std::filesystem::path& data_dir, bool search_processes) {
    const std::string argument = "--user-data-dir=" + platform::path_to_utf8(data_dir);
    // A lock left by a crash may name a process ID that another program has by now.
    if (const auto holder = lock_holder(data_dir);
        holder && platform::own_process_running(*holder) && platform::process_has_argument(*holder, argument)) {
        return holder;
    }
    if (search_processes) {
        if (const auto found = platform::processes_with_argument(argument); !found.empty()) return *found.begin();
    }
    return std::nullopt;
}

}  // namespace bexlor::launch
