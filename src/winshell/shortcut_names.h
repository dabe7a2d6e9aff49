// File names and the argument string of the profile shortcuts: pure rules, the same everywhere.
#pragma once

#include <string>
#include <vector>

namespace bexlor::winshell {

/// The Start-menu folder of the program and its profiles; the product's one name.
inline constexpr const char* START_MENU_FOLDER = "Tovane Browser";
/// The folder that earlier versions gave the profiles' shortcuts; they are removed from there.
inline constexpr const char* LEGACY_START_MENU_FOLDER = "Bexlor Browser";

/// "Tovane-{id}.lnk": the identifier's ASCII letters and digits, at most 48, or "profile".
/// The profile name does not take part, so a renamed profile keeps its Start-menu file.
std::string shortcut_filename(const std::string& profile_name, const std::string& profile_id);

/// "Tovane - {name} [{id}].lnk": the name without the characters Windows forbids in file names,
/// white space collapsed, at most 55 characters ("Профиль" when nothing is left); the first 8
/// ASCII letters and digits of the identifier ("profile" when none).
std::string desktop_shortcut_filename(const std::string& profile_name, const std::string& profile_id);

/// The Start-menu file names a profile's shortcut has had: this version's, then the earlier one.
std::vector<std::string> start_menu_shortcut_filenames(const std::string& profile_id);

/// Whether a desktop file is named like a shortcut of this profile under any name the profile
/// had, in this version's form or the earlier one. Names cut the identifier to 8 characters: the
/// caller checks what the shortcut runs before it removes one.
bool named_like_desktop_shortcut(const std::string& filename, const std::string& profile_id);

/// The arguments joined by spaces; an argument with white space is wrapped in double quotes as
/// it is. The launcher's arguments hold no quote and never end in a backslash.
std::string shortcut_argument_string(const std::vector<std::string>& arguments);

}  // namespace bexlor::winshell
