// The browser's own preferences that keep a proxied profile off the network around its agent.
// The full browser ignores the command-line switches for some of these paths, so they are written
// into the profile's `Default/Preferences` before every start.
#pragma once

#include <filesystem>
#include <string_view>

namespace bexlor::launch {

/// One member of a top-level preference object, with its value as compact JSON text.
struct RequiredPreference {
    std::string_view group;
    std::string_view name;
    std::string_view value_json;
};

/// What every start of a profile with a proxy makes sure of.
inline constexpr RequiredPreference PROXIED_PROFILE_PREFERENCES[] = {
    // WebRTC sends UDP only through a proxy, which an HTTP proxy never carries: no STUN
    // request around the agent, so no page learns the machine's address.
    {"webrtc", "ip_handling_policy", R"("disable_non_proxied_udp")"},
};

/// `<data dir>/Default/Preferences`.
std::filesystem::path browser_preferences_path(const std::filesystem::path& data_dir);

/// Makes the profile's Preferences hold every required member, keeping every other member, its
/// text and its order. Creates the file (and `Default/`) when missing; a file that is not a JSON
/// object is renamed to a free `Preferences.invalid[.N]` beside it and a fresh one written. Writes
/// atomically and only when something is missing. A file that cannot be read or written (or is
/// marked read-only while it lacks a member) throws LaunchError "Не удалось подготовить профиль: …";
/// nothing is ever deleted.
void protect_browser_preferences(const std::filesystem::path& data_dir);

}  // namespace bexlor::launch
