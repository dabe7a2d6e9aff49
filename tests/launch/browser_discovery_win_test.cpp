// Browser discovery as a Windows program sees its environment: variables set through the C
// runtime (its wide and ANSI copies), paths outside the ANSI code page.
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../winshell/win_test_support.h"
#include "launch/browser_discovery.h"
#include "launch/launch_error.h"

namespace bexlor::launch {
namespace {

namespace fs = std::filesystem;

using wintest::ScopedEnvironment;

// An empty optional stays empty, which the tests use for a variable that is not set at all, as
// opposed to one set to an empty string.
std::optional<std::wstring> wide(const std::optional<fs::path>& path) {
    return path ? std::optional(path->wstring()) : std::nullopt;
}

// The file holds plain text and cannot run, so discovery has to succeed by the path alone.
void install_stand_in(const fs::path& path) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "stand-in";
}

TEST(BrowserDiscovery, FindsTheBrowserUnderACyrillicUserFolder) {
    wintest::TempFolder temp;
    const fs::path local = temp.path() / L"Users" / L"Пользователь" / L"AppData" / L"Local";
    const fs::path programs = temp.path() / L"Program Files";
    const fs::path chrome_local = local / L"Google/Chrome/Application/chrome.exe";
    const fs::path edge_local = local / L"Microsoft/Edge/Application/msedge.exe";
    const fs::path chrome_programs = programs / L"Google/Chrome/Application/chrome.exe";
    struct Case {
        const char* what;
        std::vector<fs::path> installed;
        bool local_set;
        std::string name;
        fs::path found;
    };
    // Place outranks brand: in the user's folder Chrome comes before Edge, but the user's Edge
    // still beats a Chrome in Program Files. In the last case the user's Chrome exists yet must
    // not be found, as the variable leading to it is missing.
    const std::vector<Case> cases = {
        {"Chrome for the user", {chrome_local}, true, "Google Chrome", chrome_local},
        {"Chrome wins over Edge", {edge_local, chrome_local}, true, "Google Chrome", chrome_local},
        {"the user's Edge wins over Program Files", {edge_local, chrome_programs}, true, "Microsoft Edge", edge_local},
        {"without LOCALAPPDATA", {chrome_local, chrome_programs}, false, "Google Chrome", chrome_programs},
    };
    // Cleared so that a browser really installed on the test machine cannot be found through it.
    const ScopedEnvironment no_x86(L"PROGRAMFILES(X86)", std::nullopt);
    const ScopedEnvironment program_files(L"PROGRAMFILES", programs.wstring());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::error_code ec;
        fs::remove_all(temp.path() / L"Users", ec);
        fs::remove_all(programs, ec);
        for (const auto& path : c.installed) install_stand_in(path);
        const ScopedEnvironment local_app_data(L"LOCALAPPDATA", wide(c.local_set ? std::optional(local) : std::nullopt));
        const BrowserLocation found = find_browser();
        EXPECT_EQ(found.display_name, c.name);
        // Asks whether both paths lead to the same file, so a different spelling, such as mixed
        // slashes, does not matter. With the error code a missing file gives false instead of an
        // exception.
        EXPECT_TRUE(fs::equivalent(found.path, c.found, ec)) << found.path.string();
    }
}

TEST(BrowserDiscovery, SaysSoWhenThereIsNone) {
    wintest::TempFolder temp;
    // Neither this folder nor the Program Files one below is ever created, so the search meets
    // paths that do not exist.
    const ScopedEnvironment local_app_data(L"LOCALAPPDATA", (temp.path() / L"Пользователь").wstring());
    const ScopedEnvironment program_files(L"PROGRAMFILES", (temp.path() / L"Program Files").wstring());
    const ScopedEnvironment no_x86(L"PROGRAMFILES(X86)", std::nullopt);
    // PATH leads to the empty temporary folder, which hides any browser the machine's own PATH
    // would reach.
    const ScopedEnvironment path(L"PATH", temp.path().wstring());
    try {
        find_browser();
        FAIL() << "a browser was found";
    } catch (const LaunchError& error) {
        EXPECT_STREQ(error.what(), "Google Chrome или Microsoft Edge не найден.");
    }
}

}  // namespace
}  // namespace bexlor::launch
