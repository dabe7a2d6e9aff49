// Linux and other systems without shell integration: the browser is started directly, in its own
// process group so that stopping the profile ends every process of the browser.
#include "launch/launch_points.h"

namespace bexlor::launch::launch_points {

std::filesystem::path prepare_profile_application(const std::filesystem::path& browser,
                                                  const profiles::Profile&, const std::filesystem::path&,
                                                  const profiles::IconRenderer&) {
    return browser;
}

void write_shortcuts(const ShortcutRequest&) {}

void follow_profile_rename(const std::string&, const std::string&) {}

void remove_profile_shortcuts(const std::string&) {}

std::unique_ptr<BrowserProcess> start_through_platform(const std::filesystem::path&, const std::vector<std::string>&,
                                                       const profiles::Profile&, const std::filesystem::path&) {
    return nullptr;
}

std::unique_ptr<BrowserWindowIdentity> make_window_identity(long, const std::string&, const std::string&,
                                                            const std::filesystem::path&, const std::string&) {
    return nullptr;
}

void adjust_browser_start(platform::ProcessOptions& options) { options.new_process_group = true; }

}  // namespace bexlor::launch::launch_points
