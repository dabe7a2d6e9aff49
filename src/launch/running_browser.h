// A browser already running on a profile's data folder without this program: left by a crash of
// an earlier run, or started by hand. A second browser must never start into that folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace bexlor::launch {

/// What a profile's row says while such a browser runs.
inline constexpr const char* OPEN_ELSEWHERE_STATUS = "🟠 Открыт вне программы";

/// Why a start is refused while browser `pid` runs on the profile's folder.
inline std::string open_elsewhere_message(long pid) {
    return "Браузер этого профиля уже открыт (процесс " + std::to_string(pid) +
           "), но не этой программой. Закройте его окна и запустите профиль снова.";
}

/// The process of a browser that runs on `data_dir`: the one the folder's lock names, when it
/// still runs with this folder. With `search_processes`, else any process of this user started
/// with `--user-data-dir=<data_dir>` (a look at every process: not for each row of a table).
/// Nothing when none runs. Linux; elsewhere always nothing.
std::optional<long> browser_running_on(const std::filesystem::path& data_dir, bool search_processes);

}  // namespace bexlor::launch
