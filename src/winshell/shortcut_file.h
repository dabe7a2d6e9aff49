// Reading and rewriting one existing shortcut file: what the profile shortcuts' upkeep needs
// from the shell. Elsewhere than on Windows there are no shortcut files to read.
#pragma once

#include <filesystem>
#include <string>

namespace bexlor::winshell {

/// Whether the shortcut's arguments name the profile identifier; false when it cannot be read.
bool shortcut_names_profile(const std::filesystem::path& shortcut, const std::string& profile_id);

/// Writes the shortcut at `from` to `to` with a new description, then removes `from` when the
/// two differ. ShortcutError on failure, with `from` left as it was.
void rewrite_shortcut(const std::filesystem::path& from, const std::filesystem::path& to,
                      const std::string& description);

}  // namespace bexlor::winshell
