/*
 * Makes the launcher that starts a native browser and wraps its session for the window.
 */
#include "app/browser_profile_session.h"

#include <memory>

#include "launch/recent_proxy_checks.h"

namespace bexlor::app {

ProfileLauncher browser_launcher() {
    // Held by shared pointer, so copies of one launcher use the same checks, while another
    // browser_launcher() call begins with its own.
    auto recent_checks = std::make_shared<launch::RecentProxyChecks>();
    return [recent_checks](const profiles::Record& runtime_profile, const std::filesystem::path& profile_root,
                           const profiles::IconRenderer& renderer, std::stop_token stop) {
        launch::LaunchResult result =
            launch::launch_native_browser(runtime_profile, profile_root, renderer, stop, recent_checks.get());
        return LaunchedProfile{std::make_unique<BrowserProfileSession>(std::move(result.session)),
                               std::move(result.browser_name)};
    };
}

}  // namespace bexlor::app
