// The platform steps of a launch: the per-profile application on macOS, the shortcuts and the
// window identity on Windows. Each OS supplies its own implementation; elsewhere they do nothing.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "launch/browser_process.h"
#include "profiles/records.h"

namespace bexlor::profiles {
class IconRenderer;
}

namespace bexlor::launch::launch_points {

/// Before the data directory is prepared: returns the executable that will run the profile
/// (on macOS the per-profile application's, its icon drawn by `renderer`); elsewhere `browser`
/// itself.
std::filesystem::path prepare_profile_application(const std::filesystem::path& browser,
                                                  const profiles::Profile& profile,
                                                  const std::filesystem::path& profile_root,
                                                  const profiles::IconRenderer& renderer);

struct ShortcutRequest {
    std::filesystem::path browser;
    std::vector<std::string> arguments;  // the command line after the executable
    std::filesystem::path working_directory;
    std::filesystem::path icon_path;
    std::string app_id;
    std::string description;
    std::string profile_name;
    std::string profile_id;
};

/// Creates or updates the profile's shortcuts before the browser starts, and removes those it
/// had under an earlier name (Windows).
void write_shortcuts(const ShortcutRequest& request);

/// After a profile's name changed: its shortcuts take the new name, as a launch writes it
/// (Windows).
void follow_profile_rename(const std::string& profile_name, const std::string& profile_id);

/// After a profile was deleted: its shortcuts go, and the Start-menu folder once it is empty
/// (Windows). Throws when one could not be removed.
void remove_profile_shortcuts(const std::string& profile_id);

/// What a profile's shortcuts say about themselves.
std::string shortcut_description(const std::string& profile_name);

/// The shortcuts of a profile: they start it through `program` (Bexlor itself) with
/// `--start-profile <id>`, never the browser with this launch's agent port, which is gone (or
/// another profile's) by the time the shortcut is used.
ShortcutRequest profile_shortcut_request(const std::filesystem::path& program, const std::string& profile_id,
                                         const std::string& profile_name, const std::filesystem::path& profile_root,
                                         const std::filesystem::path& icon_path, const std::string& app_id);

/// Starts the browser through the platform's own launcher (macOS); null where the executable
/// is to be started directly.
std::unique_ptr<BrowserProcess> start_through_platform(const std::filesystem::path& executable,
                                                       const std::vector<std::string>& arguments,
                                                       const profiles::Profile& profile,
                                                       const std::filesystem::path& profile_root);

/// A window identity for the browser's windows (Windows); null elsewhere.
std::unique_ptr<BrowserWindowIdentity> make_window_identity(long root_pid, const std::string& profile_name,
                                                            const std::string& app_id,
                                                            const std::filesystem::path& icon_path,
                                                            const std::string& browser_label);

/// Extra flags for starting the browser process directly.
void adjust_browser_start(platform::ProcessOptions& options);

/// Ends the browser and every process it started (Windows: taskkill /T /F; elsewhere signals).
/// Throws when that could not be done.
void terminate_browser_tree(BrowserProcess& process);

/// Asks the browser and every process it started to stop, and returns at once so a poll never
/// waits for it; false where the stop is one blocking step (Windows), which the caller then runs.
bool request_browser_tree_stop(BrowserProcess& process);

}  // namespace bexlor::launch::launch_points
