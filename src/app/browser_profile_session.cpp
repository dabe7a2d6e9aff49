#include "app/browser_profile_session.h"

namespace bexlor::app {

LaunchedProfile launch_browser_profile(const profiles::Record& runtime_profile,
                                       const std::filesystem::path& profile_root,
                                       const profiles::IconRenderer& renderer, std::stop_token stop) {
    launch::LaunchResult result = launch::launch_native_browser(runtime_profile, profile_root, renderer, std::move(stop));
    return {std::make_unique<BrowserProfileSession>(std::move(result.session)), std::move(result.browser_name)};
}

}  // namespace bexlor::app
