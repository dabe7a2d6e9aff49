// macOS: each profile runs from its own copy of the Chromium application, started through
// `open`; there are no shortcuts or window identities.
#include "launch/launch_points.h"
#include "launch/macos_profile_app.h"

namespace bexlor::launch::launch_points {

namespace fs = std::filesystem;

fs::path prepare_profile_application(const fs::path& browser, const profiles::Profile& profile,
                                     const fs::path& profile_root, const profiles::IconRenderer& renderer) {
    // …/Chromium.app/Contents/MacOS/Chromium → …/Chromium.app
    const fs::path source_app = browser.parent_path().parent_path().parent_path();
    // The launch goes on with the executable of the profile's copy, not with `browser`. The three
    // steps up rely on the bundle layout: a path of another shape would name the wrong source
    // folder.
    return ensure_macos_profile_application(profile, profile_root, source_app, renderer).executable_path;
}

void write_shortcuts(const ShortcutRequest&) {}

void follow_profile_rename(const std::string&, const std::string&) {}

// With no shortcuts to remove, this cannot fail the way the Windows version can.
void remove_profile_shortcuts(const std::string&) {}

std::unique_ptr<BrowserProcess> start_through_platform(const fs::path& executable,
                                                       const std::vector<std::string>& arguments,
                                                       const profiles::Profile& profile,
                                                       const fs::path& profile_root) {
    // The bundle is worked out again from `profile_root`, while `executable` is taken as given, so
    // it should be the path prepare_profile_application returned for the same profile.
    const MacOSProfileApplication application{profile_application_bundle(profile_root), executable,
                                              profile_display_name(profile), profile_bundle_id(profile)};
    return std::make_unique<MacOSProfileProcess>(launch_macos_profile_application(application, arguments));
}

std::unique_ptr<BrowserWindowIdentity> make_window_identity(long, const std::string&, const std::string&,
                                                            const fs::path&, const std::string&) {
    // Null tells the caller that there is no window identity to attach.
    return nullptr;
}

// Matters to a browser process started directly; start_through_platform takes no such options.
void adjust_browser_start(platform::ProcessOptions& options) { options.new_process_group = true; }

}  // namespace bexlor::launch::launch_points
