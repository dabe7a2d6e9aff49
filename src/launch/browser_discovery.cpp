/*
 * Picks the browser by walking fixed candidate lists in order and returning the first hit, so the
 * order of the entries is the order of preference. The host system, fixed at compile time, selects
 * one of two searches: macOS looks only for Chromium bundles, other systems try install
 * directories and then program names. Nothing is cached, so a later call sees a changed
 * environment. Each search ends in a LaunchError rather than an empty location.
 */
#include "launch/browser_discovery.h"

#include <string_view>
#include <vector>

#include "core/app_paths.h"
#include "launch/launch_error.h"
#include "platform/environment.h"
#include "platform/os_support.h"
#include "platform/process.h"

namespace bexlor::launch {

namespace fs = std::filesystem;

namespace {

constexpr bool IS_MACOS = app::os::CURRENT == app::os::Family::MacOS;
constexpr bool IS_WINDOWS = app::os::CURRENT == app::os::Family::Windows;

// Follows symbolic links, and treats a status error as "not executable" so that the search moves
// on instead of throwing.
bool is_executable_file(const fs::path& path) {
    std::error_code ec;
    auto status = fs::status(path, ec);
    if (ec || !fs::is_regular_file(status)) return false;
    using fs::perms;
    // One execute bit of the three is enough: mode 0744 passes, 0644 does not.
    return (status.permissions() & (perms::owner_exec | perms::group_exec | perms::others_exec)) != perms::none;
}

BrowserLocation find_macos_browser() {
    const fs::path contents = app::program_dir().parent_path();
    std::vector<fs::path> candidates = {
        contents / "Resources/runtime/Chromium.app/Contents/MacOS/Chromium",
        app::program_dir() / "runtime/Chromium.app/Contents/MacOS/Chromium",
        "/Applications/Chromium.app/Contents/MacOS/Chromium",
    };
    // Added last, so the per-user copy is used only when the three fixed places fail; without HOME
    // it is left out.
    if (auto home = platform::environment_path("HOME")) {
        candidates.push_back(*home / "Applications/Chromium.app/Contents/MacOS/Chromium");
    }
    for (const auto& candidate : candidates) {
        if (is_executable_file(candidate)) return {"Chromium", candidate};
    }
    throw LaunchError("Chromium runtime для Tovane не найден.");
}

BrowserLocation find_desktop_browser() {
    struct Candidate {
        const char* base;
        const char* relative;
        const char* name;
    };
    // Location outranks brand: Edge under LOCALAPPDATA is chosen before Chrome under PROGRAMFILES.
    static constexpr Candidate installed[] = {
        {"LOCALAPPDATA", "Google/Chrome/Application/chrome.exe", "Google Chrome"},
        {"LOCALAPPDATA", "Microsoft/Edge/Application/msedge.exe", "Microsoft Edge"},
        {"PROGRAMFILES", "Google/Chrome/Application/chrome.exe", "Google Chrome"},
        {"PROGRAMFILES", "Microsoft/Edge/Application/msedge.exe", "Microsoft Edge"},
        {"PROGRAMFILES(X86)", "Google/Chrome/Application/chrome.exe", "Google Chrome"},
        {"PROGRAMFILES(X86)", "Microsoft/Edge/Application/msedge.exe", "Microsoft Edge"},
    };
    for (const auto& c : installed) {
        auto base = platform::environment_path(c.base);
        // An unset variable skips its rows, which is how hosts without these variables fall
        // through to the name search.
        if (!base) continue;
        fs::path candidate = *base / c.relative;
        std::error_code ec;
        if (fs::exists(candidate, ec)) return {c.name, candidate};
    }
    struct Named {
        const char* program;
        const char* name;
    };
    // After the Windows names, the names Chrome, Chromium and Edge have on Linux.
    static constexpr Named on_path[] = {
        {"chrome.exe", "Google Chrome"},       {"msedge.exe", "Microsoft Edge"},
        {"google-chrome", "Google Chrome"},    {"google-chrome-stable", "Google Chrome"},
        {"chromium", "Chromium"},              {"chromium-browser", "Chromium"},
        {"microsoft-edge", "Microsoft Edge"},  {"microsoft-edge-stable", "Microsoft Edge"},
    };
    for (const auto& c : on_path) {
        // Windows tries only the first two names; other systems try all eight, the `.exe` ones
        // included.
        if (!IS_WINDOWS || std::string_view(c.program).ends_with(".exe")) {
            if (auto found = platform::find_executable(c.program)) return {c.name, *found};
        }
    }
    throw LaunchError("Google Chrome или Microsoft Edge не найден.");
}

}  // namespace

BrowserLocation find_browser() { return IS_MACOS ? find_macos_browser() : find_desktop_browser(); }

}  // namespace bexlor::launch
