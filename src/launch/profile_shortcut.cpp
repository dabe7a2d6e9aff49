// What a profile's shortcuts run: built on every platform, so the Windows cross build tests the
// same request the launch writes.
#include "launch/launch_points.h"

namespace bexlor::launch::launch_points {

ShortcutRequest profile_shortcut_request(const std::filesystem::path& program, const std::string& profile_id,
                                         const std::string& profile_name, const std::filesystem::path& profile_root,
                                         const std::filesystem::path& icon_path, const std::string& app_id) {
    return {program,  {"--start-profile", profile_id}, profile_root, icon_path, app_id, shortcut_description(profile_name),
            profile_name, profile_id};
}

std::string shortcut_description(const std::string& profile_name) { return "Tovane Browser — " + profile_name; }

}  // namespace bexlor::launch::launch_points
