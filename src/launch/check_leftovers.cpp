/*
 * Deletes the folders that proxy checks and profile agents leave on disk, either for one given
 * root or by an age sweep. The direct calls ask agent_folders for the runtime and log folder of
 * that root, while the sweep walks four parent folders and picks children by name prefix and last
 * write. Both end in remove_quietly, so a folder that cannot be deleted is passed over without a
 * report.
 */
#include "launch/check_leftovers.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <system_error>

#include "core/app_paths.h"
#include "launch/proxy_agent_launcher.h"
#include "platform/utf8_path.h"

namespace bexlor::launch {

namespace fs = std::filesystem;

namespace {

// The proxies page names its checks "_proxy_check_<id>", the profile dialog "proxy-check-<id>".
constexpr std::array<std::string_view, 2> CHECK_PREFIXES = {"_proxy_check_", "proxy-check-"};

bool is_check_key(const fs::path& folder) {
    const std::string name = platform::path_to_utf8(folder.filename());
    for (std::string_view prefix : CHECK_PREFIXES) {
        if (name.starts_with(prefix)) return true;
    }
    return false;
}

void remove_quietly(const fs::path& folder) noexcept {
    std::error_code ignored;
    fs::remove_all(folder, ignored);
}

// A log appended to leaves its folder's time alone: the newest entry counts too.
fs::file_time_type last_written(const fs::path& folder, std::error_code& ec) {
    // Looks at the folder and its direct entries, not deeper: a folder dated 10:00 that holds a
    // log written at 12:00 counts as 12:00.
    fs::file_time_type newest = fs::last_write_time(folder, ec);
    fs::directory_iterator it(folder, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::error_code entry_error;
        const auto written = it->last_write_time(entry_error);
        if (!entry_error) newest = std::max(newest, written);
    }
    return newest;
}

void remove_stale_in(const fs::path& parent, fs::file_time_type oldest_kept) noexcept {
    std::error_code ec;
    // A parent that does not exist sets `ec`, and the loop body is not entered.
    fs::directory_iterator it(parent, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        if (!is_check_key(it->path())) continue;
        std::error_code time_error;
        const auto written = last_written(it->path(), time_error);
        // A folder that cannot be listed is kept, and so is one written exactly at the limit; it
        // must be strictly older to go.
        if (!time_error && written < oldest_kept) remove_quietly(it->path());
    }
}

}  // namespace

namespace {

void remove_agent_runs(const fs::path& root, bool keep_log) noexcept {
    try {
        const AgentFolders agent = agent_folders(nlohmann::ordered_json::object(), root);
        remove_quietly(agent.runtime);
        if (!keep_log) remove_quietly(agent.log);
    } catch (const std::exception&) {
        // Without the data root's paths there is no agent folder to remove either.
    }
}

}  // namespace

void remove_check_folders(const fs::path& check_dir, bool keep_log) noexcept {
    remove_agent_runs(check_dir, keep_log);
    remove_quietly(check_dir);
}

void remove_agent_folders(const fs::path& profile_root) noexcept { remove_agent_runs(profile_root, false); }

void remove_stale_check_leftovers(const fs::path& account_dir) noexcept {
    const auto oldest_kept = fs::file_time_type::clock::now() - CHECK_LEFTOVER_AGE;
    remove_stale_in(account_dir / "profiles", oldest_kept);
    remove_stale_in(account_dir / "temp", oldest_kept);
    // The account's own folders are done by now, so a throw from temp_dir() or logs_dir() costs
    // just these two sweeps.
    try {
        remove_stale_in(app::temp_dir() / "proxy-agent", oldest_kept);
        remove_stale_in(app::logs_dir() / "profiles", oldest_kept);
    } catch (const std::exception&) {
        // No data root to look in.
    }
}

}  // namespace bexlor::launch
