// Browser discovery as a Windows program sees its environment: variables set through the C
// runtime (wide and ANSI copies), paths outside the ANSI code page.
#include <cstdlib>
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

/// Sets a variable as a program started with it has it, and puts the old value back at the end.
class ScopedVariable {
public:
    ScopedVariable(std::wstring name, const std::optional<fs::path>& value) : name_(std::move(name)) {
        if (const wchar_t* old = ::_wgetenv(name_.c_str())) old_ = old;
        ::_wputenv_s(name_.c_str(), value ? value->c_str() : L"");
    }
    ~ScopedVariable() { ::_wputenv_s(name_.c_str(), old_ ? old_->c_str() : L""); }
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;

private:
    std::wstring name_;
    std::optional<std::wstring> old_;
};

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
    const std::vector<Case> cases = {
        {"Chrome for the user", {chrome_local}, true, "Google Chrome", chrome_local},
        {"Chrome wins over Edge", {edge_local, chrome_local}, true, "Google Chrome", chrome_local},
        {"the user's Edge wins over Program Files", {edge_local, chrome_programs}, true, "Microsoft Edge", edge_local},
        {"without LOCALAPPDATA", {chrome_local, chrome_programs}, false, "Google Chrome", chrome_programs},
    };
    const ScopedVariable no_x86(L"PROGRAMFILES(X86)", std::nullopt);
    const ScopedVariable program_files(L"PROGRAMFILES", programs);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::error_code ec;
        fs::remove_all(temp.path() / L"Users", ec);
        fs::remove_all(programs, ec);
        for (const auto& path : c.installed) install_stand_in(path);
        const ScopedVariable local_app_data(L"LOCALAPPDATA", c.local_set ? std::optional(local) : std::nullopt);
        const BrowserLocation found = find_browser();
        EXPECT_EQ(found.display_name, c.name);
        EXPECT_TRUE(fs::equivalent(found.path, c.found, ec)) << found.path.string();
    }
}

TEST(BrowserDiscovery, SaysSoWhenThereIsNone) {
    wintest::TempFolder temp;
    const ScopedVariable local_app_data(L"LOCALAPPDATA", temp.path() / L"Пользователь");
    const ScopedVariable program_files(L"PROGRAMFILES", temp.path() / L"Program Files");
    const ScopedVariable no_x86(L"PROGRAMFILES(X86)", std::nullopt);
    const ScopedVariable path(L"PATH", temp.path());
    try {
        find_browser();
        FAIL() << "a browser was found";
    } catch (const LaunchError& error) {
        EXPECT_STREQ(error.what(), "Google Chrome или Microsoft Edge не найден.");
    }
}

}  // namespace
}  // namespace bexlor::launch
