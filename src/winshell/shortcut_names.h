// File names and the argument string of the profile shortcuts: pure rules, the same everywhere.
#pragma once

#include <string>
#include <vector>

namespace bexlor::winshell {

/// "Bexlor-{id}.lnk": the identifier's ASCII letters and digits, at most 48, or "profile".
/// The profile name does not take part, so a renamed profile keeps its Start-menu file.
std::string shortcut_filename(const std::string& profile_name, const std::string& profile_id);

/// "Bexlor - {name} [{id}].lnk": the name without the characters Windows forbids in file names,
/// white space collapsed, at most 55 characters ("Профиль" when nothing is left); the first 8
/// ASCII letters and digits of the identifier ("profile" when none).
std::string desktop_shortcut_filename(const std::string& profile_name, const std::string& profile_id);

/// The arguments joined by spaces; an argument with white space is wrapped in double quotes as
/// it is. The launcher's arguments hold no quote and never end in a backslash.
std::string shortcut_argument_string(const std::vector<std::string>& arguments);

}  // namespace bexlor::winshell
