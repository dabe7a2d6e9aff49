// Shortcuts written through the shell's own COM objects and read back the same way.
#include <windows.h>
#include <objbase.h>
#include <propkey.h>
#include <propsys.h>
#include <shlobj.h>
#include <shobjidl.h>

#include <gtest/gtest.h>

#include "launch/launch_points.h"
#include "platform/win_text.h"
#include "win_test_support.h"
#include "winshell/appusermodel.h"
#include "winshell/com_ptr.h"
#include "winshell/windows_shortcut.h"

namespace bexlor::winshell {
namespace {

namespace fs = std::filesystem;
using platform::win::to_utf8;

struct ShortcutFields {
    std::wstring target;
    std::wstring arguments;
    std::wstring working_directory;
    std::wstring icon;
    int icon_index = -1;
    std::wstring description;
    std::wstring app_id;
};

ShortcutFields read_shortcut(const fs::path& path) {
    // Declared before the interface pointers, so it is destroyed after them: locals go in reverse
    // order, and interfaces have to be released while COM is still initialised.
    ComApartment apartment;
    ComPtr<IShellLinkW> link;
    ComPtr<IPersistFile> persist;
    ComPtr<IPropertyStore> store;
    // EXPECT rather than ASSERT here and below, because a fatal assertion can only be used in a
    // function that returns void.
    EXPECT_HRESULT_SUCCEEDED(
        ::CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW, link.put_void()));
    EXPECT_HRESULT_SUCCEEDED(link->QueryInterface(IID_IPersistFile, persist.put_void()));
    EXPECT_HRESULT_SUCCEEDED(persist->Load(path.c_str(), STGM_READ));
    ShortcutFields fields;
    wchar_t buffer[2048] = {};
    // SLGP_RAWPATH asks for the path as it is stored, with any environment variables left
    // unexpanded.
    link->GetPath(buffer, 2048, nullptr, SLGP_RAWPATH);
    fields.target = buffer;
    // Emptied before each getter, whose result is not checked: a call that writes nothing then
    // yields an empty field instead of repeating the previous one.
    buffer[0] = 0;
    link->GetArguments(buffer, 2048);
    fields.arguments = buffer;
    buffer[0] = 0;
    link->GetWorkingDirectory(buffer, 2048);
    fields.working_directory = buffer;
    buffer[0] = 0;
    link->GetIconLocation(buffer, 2048, &fields.icon_index);
    fields.icon = buffer;
    buffer[0] = 0;
    link->GetDescription(buffer, 2048);
    fields.description = buffer;
    EXPECT_HRESULT_SUCCEEDED(link->QueryInterface(IID_IPropertyStore, store.put_void()));
    if (store && !wintest::running_under_wine()) {
        PROPVARIANT value;
        ::PropVariantInit(&value);
        EXPECT_HRESULT_SUCCEEDED(store->GetValue(app_user_model_key(APP_USER_MODEL_ID), &value));
        // A link without an identifier gives another variant type and leaves app_id empty. The
        // text is copied here because clearing the variant frees it.
        if (value.vt == VT_LPWSTR) fields.app_id = value.pwszVal;
        ::PropVariantClear(&value);
    }
    return fields;
}

class ShortcutTest : public ::testing::Test {
protected:
    // Setting APPDATA anew for every test also undoes the test that removes the variable, so the
    // tests can run in any order.
    void SetUp() override {
        appdata_ = temp_.path() / L"Roaming";
        ::SetEnvironmentVariableW(L"APPDATA", appdata_.c_str());
        browser_ = temp_.path() / L"Program Files" / L"Chrome" / L"chrome.exe";
        fs::create_directories(browser_.parent_path());
        // The content does not matter, but the file must exist, since fs::equivalent can only
        // compare files that are there.
        std::ofstream(browser_) << "stand-in";
        // The space in "Anna Maria" is deliberate: it makes the data folder argument need quotes.
        profile_dir_ = temp_.path() / L"Anna Maria" / L"profiles" / L"0123456789abcdef0123456789abcdef";
        fs::create_directories(profile_dir_ / "identity");
        icon_ = profile_dir_ / "identity" / "profile.ico";
        wintest::write_icon(icon_);
    }
    void TearDown() override {
        std::error_code ec;
        // The error_code overload keeps this from throwing. Paths whose files a test has already
        // seen renamed or removed are still in the list.
        for (const auto& path : desktop_files_) fs::remove(path, ec);
    }

    // A launch that starts the browser directly, with the proxy port of that one launch in its
    // arguments. The path is copied byte by byte from its UTF-8 form, so it does not depend on the
    // system's ANSI code page. The values are positional and must keep the order of the request's
    // fields.
    launch::launch_points::ShortcutRequest request(int port) {
        std::u8string data_dir = (profile_dir_ / "Bexlor0123").u8string();
        return {browser_,
                {"--user-data-dir=" + std::string(data_dir.begin(), data_dir.end()), "--profile-directory=Default",
                 "--proxy-server=http://127.0.0.1:" + std::to_string(port), "chrome://newtab"},
                profile_dir_,
                icon_,
                "Bexlor.Browser.0123456789abcdef",
                "Tovane Browser \u2014 Рабочий",
                "Рабочий",
                "0123456789abcdef0123456789abcdef"};
    }

    wintest::TempFolder temp_;
    fs::path appdata_, browser_, profile_dir_, icon_;
    std::vector<fs::path> desktop_files_;
};

TEST_F(ShortcutTest, LaunchWritesBothShortcutsThatReadBackWhole) {
    launch::launch_points::write_shortcuts(request(4242));
    fs::path start_menu = bexlor_start_menu_shortcut("Рабочий", "0123456789abcdef0123456789abcdef");
    fs::path desktop = bexlor_desktop_shortcut("Рабочий", "0123456789abcdef0123456789abcdef");
    // Listed before the first fatal assertion, so the file is removed even when the test stops
    // early.
    desktop_files_.push_back(desktop);
    EXPECT_EQ(start_menu, appdata_ / "Microsoft" / "Windows" / "Start Menu" / "Programs" / "Tovane Browser" /
                              "Tovane-0123456789abcdef0123456789abcdef.lnk");
    EXPECT_EQ(desktop.filename().wstring(), L"Tovane - Рабочий [01234567].lnk");

    for (const auto& path : {start_menu, desktop}) {
        SCOPED_TRACE(to_utf8(path.wstring()));
        ASSERT_TRUE(fs::exists(path));
        ShortcutFields fields = read_shortcut(path);
        // Compares the files and not the text, so another spelling of the same path is accepted.
        EXPECT_TRUE(fs::equivalent(fields.target, browser_));
        // Only the first argument holds a space, so it alone is quoted.
        EXPECT_EQ(fields.arguments, L"\"--user-data-dir=" + (profile_dir_ / "Bexlor0123").wstring() +
                                        L"\" --profile-directory=Default --proxy-server=http://127.0.0.1:4242 "
                                        L"chrome://newtab");
        EXPECT_EQ(fs::path(fields.working_directory), profile_dir_);
        EXPECT_EQ(fs::path(fields.icon), icon_);
        // The field starts at -1, so 0 shows that the index was really read from the link.
        EXPECT_EQ(fields.icon_index, 0);
        EXPECT_EQ(fields.description, L"Tovane Browser \u2014 Рабочий");
        if (!wintest::running_under_wine()) {
            EXPECT_EQ(fields.app_id, L"Bexlor.Browser.0123456789abcdef");
        }
    }
}

// Identifier and name are the same in both launches, so both write to the same paths. The count of
// one file shows that the second launch left neither a duplicate nor a temporary file in the Start
// menu folder.
TEST_F(ShortcutTest, NextLaunchRewritesThemInPlaceWithTheNewPort) {
    launch::launch_points::write_shortcuts(request(4242));
    launch::launch_points::write_shortcuts(request(5353));
    fs::path start_menu = bexlor_start_menu_shortcut("Рабочий", "0123456789abcdef0123456789abcdef");
    desktop_files_.push_back(bexlor_desktop_shortcut("Рабочий", "0123456789abcdef0123456789abcdef"));
    EXPECT_NE(read_shortcut(start_menu).arguments.find(L"127.0.0.1:5353"), std::wstring::npos);
    EXPECT_NE(read_shortcut(desktop_files_.back()).arguments.find(L"127.0.0.1:5353"), std::wstring::npos);
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(start_menu.parent_path())) ++files;
    EXPECT_EQ(files, 1u);
}

// Unlike a launch request, this one targets Bexlor and passes only the profile's identifier, so
// the shortcut does not go stale when the port changes.
TEST_F(ShortcutTest, ProfileShortcutsStartTheProfileThroughBexlorWithoutAPort) {
    const fs::path program = temp_.path() / L"Tovane Browser" / L"Bexlor.exe";
    fs::create_directories(program.parent_path());
    std::ofstream(program) << "stand-in";
    launch::launch_points::write_shortcuts(launch::launch_points::profile_shortcut_request(
        program, "0123456789abcdef0123456789abcdef", "Рабочий", profile_dir_, icon_, "Bexlor.Browser.0123456789abcdef"));
    const fs::path start_menu = bexlor_start_menu_shortcut("Рабочий", "0123456789abcdef0123456789abcdef");
    desktop_files_.push_back(bexlor_desktop_shortcut("Рабочий", "0123456789abcdef0123456789abcdef"));

    for (const auto& path : {start_menu, desktop_files_.back()}) {
        SCOPED_TRACE(to_utf8(path.wstring()));
        ASSERT_TRUE(fs::exists(path));
        const ShortcutFields fields = read_shortcut(path);
        EXPECT_TRUE(fs::equivalent(fields.target, program));
        // Nothing of one launch's agent: the shortcut asks Bexlor, which starts the profile's own.
        EXPECT_EQ(fields.arguments, L"--start-profile 0123456789abcdef0123456789abcdef");
        EXPECT_EQ(fs::path(fields.icon), icon_);
        EXPECT_EQ(fields.description, L"Tovane Browser \u2014 Рабочий");
    }
}

// A profile's shortcuts as the profile changes: those of an earlier version and an earlier name
// go at its launch, a rename moves them, deleting the profile removes them with their folder;
// a shortcut of another profile whose identifier starts the same stays through it all.
TEST_F(ShortcutTest, ShortcutsFollowTheirProfile) {
    const std::string id = "0123456789abcdef0123456789abcdef";
    const fs::path program = temp_.path() / L"Programs" / L"Bexlor.exe";
    fs::create_directories(program.parent_path());
    std::ofstream(program) << "stand-in";
    const fs::path programs = appdata_ / "Microsoft" / "Windows" / "Start Menu" / "Programs";
    // The name "x" is arbitrary: only the folder of the result is used.
    const fs::path desktop = bexlor_desktop_shortcut("x", id).parent_path();
    // Writes the link directly, past the launch code and its clean-up, so files from earlier
    // versions and names can be set up. The profile given goes only into the arguments; the other
    // fields are the same for every planted link.
    auto plant = [&](const fs::path& path, const std::string& profile) {
        create_windows_shortcut(path, {program, {"--start-profile", profile}, profile_dir_, icon_, "Test.App", "old"});
        desktop_files_.push_back(path);
    };
    const fs::path legacy_start_menu = programs / "Bexlor Browser" / ("Bexlor-" + id + ".lnk");
    const fs::path legacy_desktop = desktop / L"Bexlor - Старый [01234567].lnk";
    const fs::path earlier_name = desktop / L"Tovane - Прежний [01234567].lnk";
    // Its file name fits this profile's pattern too, as both identifiers start with 01234567. Only
    // the full identifier in its arguments tells it apart, so clean-up by file name alone would
    // delete another profile's shortcut.
    const fs::path stranger = desktop / L"Tovane - Чужой [01234567].lnk";
    plant(legacy_start_menu, id);
    plant(legacy_desktop, id);
    plant(earlier_name, id);
    plant(stranger, "01234567ffffffffffffffffffffffff");

    launch::launch_points::write_shortcuts(
        launch::launch_points::profile_shortcut_request(program, id, "Рабочий", profile_dir_, icon_, "Test.App"));
    const fs::path start_menu = bexlor_start_menu_shortcut("Рабочий", id);
    desktop_files_.push_back(bexlor_desktop_shortcut("Рабочий", id));
    // The order is part of the check: Start menu first, then desktop.
    EXPECT_EQ(existing_profile_shortcuts(id), (std::vector<fs::path>{start_menu, desktop_files_.back()}));
    EXPECT_FALSE(fs::exists(legacy_desktop));
    EXPECT_FALSE(fs::exists(earlier_name));
    EXPECT_FALSE(fs::exists(legacy_start_menu.parent_path())) << "the earlier folder is left empty and goes";

    // Receives only the new name and the identifier, so target, arguments and icon must come
    // through unchanged, as checked below.
    launch::launch_points::follow_profile_rename("Личный", id);
    const fs::path renamed = bexlor_desktop_shortcut("Личный", id);
    desktop_files_.push_back(renamed);
    // The Start menu path is the same as before because it holds no profile name. The old desktop
    // path is absent from the list, so the file was moved and not copied.
    EXPECT_EQ(existing_profile_shortcuts(id), (std::vector<fs::path>{start_menu, renamed}));
    for (const auto& path : {start_menu, renamed}) {
        SCOPED_TRACE(to_utf8(path.wstring()));
        const ShortcutFields fields = read_shortcut(path);
        EXPECT_EQ(fields.description, L"Tovane Browser \u2014 Личный");
        EXPECT_EQ(fields.arguments, L"--start-profile " + platform::win::to_wide(id));
        EXPECT_TRUE(fs::equivalent(fields.target, program));
        EXPECT_EQ(fs::path(fields.icon), icon_);
    }

    launch::launch_points::remove_profile_shortcuts(id);
    EXPECT_TRUE(existing_profile_shortcuts(id).empty());
    // The folder goes with its last shortcut, as no other profile has one in it.
    EXPECT_FALSE(fs::exists(start_menu.parent_path()));
    EXPECT_TRUE(fs::exists(stranger));
}

// Both or neither: the missing variable concerns the Start menu, yet no desktop shortcut may be
// left behind when the call fails.
TEST_F(ShortcutTest, WithoutAppDataNothingIsWritten) {
    ::SetEnvironmentVariableW(L"APPDATA", nullptr);
    fs::path desktop = bexlor_desktop_shortcut("Рабочий", "0123456789abcdef0123456789abcdef");
    desktop_files_.push_back(desktop);
    try {
        launch::launch_points::write_shortcuts(request(4242));
        FAIL() << "no error";
    } catch (const ShortcutError& error) {
        EXPECT_STREQ(error.what(), "Переменная APPDATA не найдена.");
    }
    EXPECT_FALSE(fs::exists(desktop));
}

TEST_F(ShortcutTest, ShellLaunchHoldsTheStartedProcess) {
    if (wintest::running_under_wine()) GTEST_SKIP() << "Wine's ShellExecuteExW returns no process for a shortcut";
    wchar_t system[MAX_PATH];
    ::GetSystemDirectoryW(system, MAX_PATH);
    fs::path link = temp_.path() / "exit.lnk";
    // cmd.exe ends with the number given to exit. A code of 3 can't be mistaken for an ordinary
    // success, so it shows that the process held is the one the shortcut started.
    create_windows_shortcut(link, {fs::path(system) / "cmd.exe", {"/c", "exit", "3"}, temp_.path(), icon_, "Test.App",
                                   "exit with 3"});
    auto process = launch_windows_shortcut(link);
    EXPECT_NE(process->pid(), 0u);
    EXPECT_EQ(process->wait(std::chrono::seconds(30)), 3);
    process->close_handle();
    EXPECT_EQ(process->poll(), 3);  // the code seen before the handle was closed

    try {
        // A missing file must be reported as a ShortcutError naming the problem. Only the start of
        // the message is compared.
        launch_windows_shortcut(temp_.path() / "missing.lnk");
        FAIL() << "no error";
    } catch (const ShortcutError& error) {
        EXPECT_TRUE(std::string(error.what()).starts_with("Ярлык профиля не найден: ")) << error.what();
    }
}

}  // namespace
}  // namespace bexlor::winshell
