// Finding the installed Chromium-family browser that profiles start with.
#pragma once

#include <filesystem>
#include <string>

namespace bexlor::launch {

struct BrowserLocation {
    std::string display_name;  // "Google Chrome", "Microsoft Edge" or "Chromium"
    std::filesystem::path path;
};

/// The browser to start profiles with; throws LaunchError when there is none.
BrowserLocation find_browser();

}  // namespace bexlor::launch
