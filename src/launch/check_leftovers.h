// Proxy checks work in folders of their own (a check folder that names the agent's key, the
// agent's runtime and log folders); nothing of them should outlive the check.
#pragma once

#include <chrono>
#include <filesystem>

namespace bexlor::launch {

/// Folders of checks older than this are leftovers of a check that never finished.
inline constexpr std::chrono::hours CHECK_LEFTOVER_AGE{24};

/// Removes a finished check's folder and its agent's runtime folder, and its agent's log
/// folder unless `keep_log` (a saved proxy's checks share one log). Never fails.
void remove_check_folders(const std::filesystem::path& check_dir, bool keep_log = false) noexcept;

/// Removes what the agents of the profile in `profile_root` left: their runtime and log folders.
/// Never fails.
void remove_agent_folders(const std::filesystem::path& profile_root) noexcept;

/// Removes the check folders of the account in `account_dir`, and the agent folders of every
/// check, that nothing has written to for CHECK_LEFTOVER_AGE. Never fails.
void remove_stale_check_leftovers(const std::filesystem::path& account_dir) noexcept;

}  // namespace bexlor::launch
