// TovaneSetup run as the update helper runs it (silent switches) and as a user uninstalls it, with
// a stand-in program as its payload and a private %LOCALAPPDATA%.
#include <windows.h>
#include <shlobj.h>
#include <shobjidl.h>

#include <gtest/gtest.h>

#include "../winshell/win_test_support.h"
#include "platform/process.h"
#include "platform/utf8_path.h"
#include "platform/win_text.h"

namespace {

namespace fs = std::filesystem;
using bexlor::platform::path_to_utf8;
using bexlor::platform::Process;
using bexlor::platform::ProcessOptions;

const wchar_t* UNINSTALL_KEY = L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Bexlor";

fs::path known_folder(const KNOWNFOLDERID& id) {
    PWSTR folder = nullptr;
    EXPECT_EQ(::SHGetKnownFolderPath(id, 0, nullptr, &folder), S_OK);
    // Copies the text, since the shell's buffer is freed on the next line.
    fs::path path(folder);
    ::CoTaskMemFree(folder);
    return path;
}

/// The folder of the program's and its profiles' shortcuts.
fs::path start_menu_folder() { return known_folder(FOLDERID_Programs) / L"Tovane Browser"; }
fs::path start_menu_shortcut() { return start_menu_folder() / L"Tovane Browser.lnk"; }

// Reads one string from the uninstall entry. A missing key, a missing value, a value of another
// type or one too long for the buffer all give "<missing>", which the uninstall test expects once
// the entry is gone.
std::wstring uninstall_value(const wchar_t* name) {
    wchar_t value[1024] = {};
    // The size is counted in bytes, not characters: 1024 two-byte characters make 2048.
    DWORD size = sizeof value;
    if (::RegGetValueW(HKEY_CURRENT_USER, UNINSTALL_KEY, name, RRF_RT_REG_SZ, nullptr, value, &size) != ERROR_SUCCESS) {
        return L"<missing>";
    }
    return value;
}

// Reads where a .lnk file points, through the shell's COM objects. A failure at any step leaves
// the result empty. Both interfaces are released before `CoUninitialize`, because they must not be
// used after it.
fs::path shortcut_target(const fs::path& link) {
    ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    fs::path target;
    IShellLinkW* shell_link = nullptr;
    if (SUCCEEDED(::CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&shell_link)))) {
        // The shell link object loads its file through this second interface; the target is then
        // read through the first one.
        IPersistFile* file = nullptr;
        if (SUCCEEDED(shell_link->QueryInterface(IID_PPV_ARGS(&file)))) {
            wchar_t path[MAX_PATH] = {};
            if (SUCCEEDED(file->Load(link.c_str(), STGM_READ)) &&
                SUCCEEDED(shell_link->GetPath(path, MAX_PATH, nullptr, 0))) {
                target = path;
            }
            file->Release();
        }
        shell_link->Release();
    }
    ::CoUninitialize();
    return target;
}

class Installer : public ::testing::Test {
protected:
    void SetUp() override {
        // Program and data sit side by side: Local/Programs/Bexlor is replaced or removed by the
        // installer, while Local/Bexlor must survive both.
        local_ = temp_.path() / "Local";
        program_dir_ = local_ / "Programs" / "Bexlor";
        data_root_ = local_ / "Bexlor";
        // User data exists before any installation, so the upgrade and uninstall tests can check
        // that it is still there, unchanged.
        fs::create_directories(data_root_ / "account_data");
        std::ofstream(data_root_ / "account_data" / "profiles.json") << "[]";
        ASSERT_TRUE(fs::exists(installer("1.0.0"))) << path_to_utf8(installer("1.0.0"));
    }

    void TearDown() override {
        // Nothing of an installation may outlive the test in the shared prefix.
        std::error_code ignored;
        // Errors are ignored so that one locked file does not keep the remaining paths and the
        // registry key from being cleaned.
        fs::remove_all(start_menu_folder(), ignored);
        for (const auto& path : planted_) fs::remove_all(path, ignored);
        ::RegDeleteTreeW(HKEY_CURRENT_USER, UNINSTALL_KEY);
    }

    static fs::path installer(const std::string& version) {
        return bexlor::wintest::own_directory() / "installer-test" / ("TovaneSetup-" + version + ".exe");
    }

    // Starts a program with the private LOCALAPPDATA set for the child alone and returns its exit
    // code. The program's own path goes first in `argv`, ahead of the switches.
    int run(const fs::path& program, const std::vector<std::string>& switches) {
        std::vector<std::string> argv{path_to_utf8(program)};
        argv.insert(argv.end(), switches.begin(), switches.end());
        ProcessOptions options;
        options.extra_environment["LOCALAPPDATA"] = path_to_utf8(local_);
        return Process::start(argv, options).wait(std::chrono::seconds(120));
    }

    // The tests below expect 0 for success, 3 while the program's mutex exists and 5 when a newer
    // version is already installed.
    int install_silently(const std::string& version) {
        return run(installer(version), {"/VERYSILENT", "/SUPPRESSMSGBOXES", "/NORESTART", "/CLOSEAPPLICATIONS", "/SP-"});
    }

    std::string installed_version() { return bexlor::wintest::read_text(program_dir_ / "VERSION.txt"); }

    /// Runs a command line as it is written (as the Apps list runs an uninstall entry); its exit code.
    int run_command_line(std::wstring line) {
        // `CreateProcessW` gets no environment block below, so the child inherits this process's
        // variables; the override therefore has to be made here and last for the whole call.
        const bexlor::wintest::ScopedEnvironment local(L"LOCALAPPDATA", local_.wstring());
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION info{};
        // With no application name given, Windows takes the program from the line itself, so the
        // quoting of the registered command is tested too. The function may write into the buffer,
        // which is why `line` is a modifiable copy.
        if (!::CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info)) {
            ADD_FAILURE() << "cannot start " << bexlor::platform::win::to_utf8(line);
            return -1;
        }
        bexlor::platform::win::UniqueHandle process(info.hProcess), thread(info.hThread);
        // A timeout does not stop the function. The exit code is then 259, the value for a process
        // still running, so the caller's comparison fails as well.
        if (::WaitForSingleObject(process.get(), 120000) != WAIT_OBJECT_0) ADD_FAILURE() << "it did not end";
        DWORD code = 0;
        ::GetExitCodeProcess(process.get(), &code);
        return static_cast<int>(code);
    }

    /// A file where the program writes its profiles' shortcuts; removed at the end of the test.
    fs::path plant(const fs::path& path) {
        fs::create_directories(path.parent_path());
        // The text is not a real link, so an uninstaller that removes the file must recognise it
        // by place and name, not by its target.
        std::ofstream(path) << "shortcut";
        // Recorded for `TearDown`, since a failed test would otherwise leave the file on the real
        // desktop or in the Start menu.
        planted_.push_back(path);
        return path;
    }

    bexlor::wintest::TempFolder temp_;
    fs::path local_, program_dir_, data_root_;
    std::vector<fs::path> planted_;
};

TEST_F(Installer, SilentInstallPutsTheProgramTheShortcutAndTheUninstallEntryInPlace) {
    ASSERT_EQ(install_silently("1.0.0"), 0);

    for (const char* file : {"Bexlor.exe", "VERSION.txt", "assets/bexlor.ico", "only-in-1.0.0.txt", "Uninstall.exe"}) {
        EXPECT_TRUE(fs::exists(program_dir_ / file)) << file;
    }
    EXPECT_EQ(installed_version(), "1.0.0");
    // The payload leaves this file when it is started normally; the update tests wait for the same
    // file as the sign of a start.
    EXPECT_FALSE(fs::exists(program_dir_ / "Bexlor.exe.calls")) << "a silent install must not start the program";
    ASSERT_TRUE(fs::exists(start_menu_shortcut()));
    // `equivalent` compares the files themselves, so another spelling of the same path, such as a
    // short name, still matches.
    EXPECT_TRUE(fs::equivalent(shortcut_target(start_menu_shortcut()), program_dir_ / "Bexlor.exe"));
    EXPECT_EQ(uninstall_value(L"DisplayVersion"), L"1.0.0");
    EXPECT_TRUE(fs::equivalent(fs::path(uninstall_value(L"InstallLocation")), program_dir_));
}

TEST_F(Installer, AnUpgradeReplacesTheProgramFolderAndKeepsTheUsersData) {
    ASSERT_EQ(install_silently("1.0.0"), 0);
    ASSERT_EQ(install_silently("1.1.0"), 0);

    EXPECT_EQ(installed_version(), "1.1.0");
    EXPECT_TRUE(fs::exists(program_dir_ / "only-in-1.1.0.txt"));
    // Each payload carries a file named after its version, which tells a replaced folder from one
    // that was merely copied over.
    EXPECT_FALSE(fs::exists(program_dir_ / "only-in-1.0.0.txt")) << "files of the old version linger";
    EXPECT_FALSE(fs::exists(local_ / "Programs" / "Bexlor.previous"));
    EXPECT_EQ(uninstall_value(L"DisplayVersion"), L"1.1.0");
    EXPECT_EQ(bexlor::wintest::read_text(data_root_ / "account_data" / "profiles.json"), "[]");
}

TEST_F(Installer, ARunningProgramMakesTheSilentInstallFailAndKeepsTheOldVersion) {
    ASSERT_EQ(install_silently("1.0.0"), 0);
    // The mutex is created but not owned: its existence under this name is enough to make the
    // installer give up. The handle has to stay open until the installer has ended.
    bexlor::platform::win::UniqueHandle mutex(::CreateMutexW(nullptr, FALSE, L"BexlorBrowser.Official"));
    ASSERT_TRUE(mutex.valid());
    const int code = install_silently("1.1.0");
    mutex.reset();

    EXPECT_EQ(code, 3) << "the program is running";
    EXPECT_EQ(installed_version(), "1.0.0");
    EXPECT_TRUE(fs::exists(program_dir_ / "only-in-1.0.0.txt"));
    // The refusal must come before any change, so both the files and the registry still describe
    // 1.0.0.
    EXPECT_EQ(uninstall_value(L"DisplayVersion"), L"1.0.0");
}

TEST_F(Installer, AnOlderInstallerLeavesANewerInstallUnlessAskedTo) {
    ASSERT_EQ(install_silently("1.1.0"), 0);
    // The older installer has to report its refusal with a code of its own, not with a silent
    // success.
    EXPECT_EQ(install_silently("1.0.0"), 5) << "a downgrade";
    EXPECT_EQ(installed_version(), "1.1.0");
    EXPECT_TRUE(fs::exists(program_dir_ / "only-in-1.1.0.txt"));
    EXPECT_EQ(uninstall_value(L"DisplayVersion"), L"1.1.0");

    // An equal version is no downgrade, so a repeated installation is accepted.
    EXPECT_EQ(install_silently("1.1.0"), 0) << "the same version again";
    EXPECT_EQ(run(installer("1.0.0"), {"/VERYSILENT", "/ALLOWDOWNGRADE"}), 0);
    EXPECT_EQ(installed_version(), "1.0.0");
    EXPECT_EQ(uninstall_value(L"DisplayVersion"), L"1.0.0");
}

TEST_F(Installer, UninstallOfTheAppsListFailsWhileTheProgramRunsAndRemovesNothing) {
    ASSERT_EQ(install_silently("1.0.0"), 0);
    const fs::path profile_shortcut = plant(start_menu_folder() / L"Tovane-0123456789abcdef0123456789abcdef.lnk");
    bexlor::platform::win::UniqueHandle mutex(::CreateMutexW(nullptr, FALSE, L"BexlorBrowser.Official"));
    ASSERT_TRUE(mutex.valid());
    // Runs the command exactly as registered, while the mutex is still held.
    const int code = run_command_line(uninstall_value(L"QuietUninstallString"));
    mutex.reset();

    EXPECT_EQ(code, 3) << "the program is running";
    EXPECT_TRUE(fs::exists(program_dir_ / "Bexlor.exe"));
    EXPECT_TRUE(fs::exists(start_menu_shortcut()));
    EXPECT_TRUE(fs::exists(profile_shortcut));
    EXPECT_EQ(uninstall_value(L"DisplayVersion"), L"1.0.0");
}

TEST_F(Installer, UninstallLeavesNothingButTheDataRoot) {
    ASSERT_EQ(install_silently("1.0.0"), 0);
    const fs::path desktop = known_folder(FOLDERID_Desktop);
    // Both the Tovane and the Bexlor names are covered, each in the Start menu and on the desktop.
    const std::vector<fs::path> profile_shortcuts = {
        plant(start_menu_folder() / L"Tovane-0123456789abcdef0123456789abcdef.lnk"),
        plant(known_folder(FOLDERID_Programs) / L"Bexlor Browser" / L"Bexlor-0123456789abcdef0123456789abcdef.lnk"),
        plant(desktop / L"Tovane - Рабочий [01234567].lnk"),
        plant(desktop / L"Bexlor - Старый [01234567].lnk"),
    };
    // Begins like a profile shortcut but has no bracketed id and no .lnk ending, so the
    // uninstaller has to leave it alone.
    const fs::path users_own = plant(desktop / L"Tovane - заметки.txt");
    // The Apps list's entry: the uninstaller runs in place and its exit code is the outcome. Its
    // own file cannot move aside under Wine: a copy removes it a moment after it ended.
    ASSERT_EQ(run_command_line(uninstall_value(L"QuietUninstallString")), 0);
    EXPECT_FALSE(fs::exists(program_dir_ / "Bexlor.exe"));
    // The folder is polled every 200 ms for up to 60 s, because the last file goes only after the
    // uninstaller's process has ended.
    EXPECT_TRUE(bexlor::test::wait_until([&] { return !fs::exists(program_dir_); }, std::chrono::seconds(60),
                                         std::chrono::milliseconds(200)));
    EXPECT_FALSE(fs::exists(start_menu_folder()));
    for (const auto& path : profile_shortcuts) EXPECT_FALSE(fs::exists(path)) << path_to_utf8(path);
    EXPECT_FALSE(fs::exists(known_folder(FOLDERID_Programs) / L"Bexlor Browser"));
    EXPECT_TRUE(fs::exists(users_own));
    EXPECT_EQ(uninstall_value(L"DisplayVersion"), L"<missing>");
    EXPECT_EQ(bexlor::wintest::read_text(data_root_ / "account_data" / "profiles.json"), "[]");
    std::vector<fs::path> left;
    // Collects each file outside the data root; directories are not counted, so an empty Programs
    // folder is allowed.
    for (const auto& entry : fs::recursive_directory_iterator(local_)) {
        if (!entry.is_directory() && !entry.path().native().starts_with(data_root_.native())) left.push_back(entry);
    }
    // The message is evaluated only on failure, when `left` has at least one entry, so `front()`
    // is valid there.
    EXPECT_TRUE(left.empty()) << path_to_utf8(left.front());
}

// The helper as the program starts it: its copy next to the downloaded installer, the program
// still running until it closes.
class UpdateThroughTheHelper : public Installer {
protected:
    void SetUp() override {
        // The base sets the paths and plants the user data, which everything below relies on.
        Installer::SetUp();
        ASSERT_EQ(install_silently("1.0.0"), 0);
        version_dir_ = data_root_ / "updates" / "1.1.0";
        fs::create_directories(version_dir_);
        // The helper runs from outside the program folder, since Windows would not let the
        // installer replace a folder holding a running executable.
        fs::copy_file(bexlor::wintest::own_directory() / "TovaneUpdater.exe", version_dir_ / "TovaneUpdater.exe");
        fs::copy_file(installer("1.1.0"), version_dir_ / "TovaneSetup-1.1.0.exe");
    }

    /// Runs the helper while the old program runs and closes after a moment; its exit code.
    int update(const std::string& sha256) {
        // The old program keeps running until this file appears, which lets the test decide when
        // it closes.
        const fs::path release = temp_.path() / "close-the-program";
        auto program = Process::start({path_to_utf8(program_dir_ / "Bexlor.exe"), "--sleep-until", path_to_utf8(release)});
        const fs::path setup = version_dir_ / "TovaneSetup-1.1.0.exe";
        ProcessOptions options;
        options.extra_environment["LOCALAPPDATA"] = path_to_utf8(local_);
        // The helper receives the process to wait for, the installer with its expected digest and
        // size, and the program to start afterwards. The private LOCALAPPDATA is passed on through
        // it to the installer.
        auto helper = Process::start({path_to_utf8(version_dir_ / "TovaneUpdater.exe"), "--pid", std::to_string(program.pid()),
                                      "--installer", path_to_utf8(setup), "--sha256", sha256, "--size",
                                      std::to_string(fs::file_size(setup)), "--app", path_to_utf8(program_dir_ / "Bexlor.exe")},
                                     options);
        // Gives the helper a second to start while the old program is still alive, so that the
        // waiting is really exercised.
        std::this_thread::sleep_for(std::chrono::seconds(1));
        std::ofstream(release) << "closed";
        EXPECT_EQ(program.wait(std::chrono::seconds(30)), 0);
        // The tests expect 0 after an installation, 2 for a wrong digest and the installer's own
        // code, such as 3, when it fails.
        return helper.wait(std::chrono::seconds(120));
    }

    std::string digest() { return bexlor::wintest::sha256_of(version_dir_ / "TovaneSetup-1.1.0.exe"); }

    bool new_program_started() {
        return bexlor::test::wait_until([&] { return fs::exists(program_dir_ / "Bexlor.exe.calls"); },
                                        std::chrono::seconds(20), std::chrono::milliseconds(200));
    }

    fs::path version_dir_;
};

TEST_F(UpdateThroughTheHelper, InstallsSilentlyOnceTheProgramClosedAndStartsTheNewVersion) {
    // A SHA-256 digest has 32 bytes, written as 64 hexadecimal digits.
    ASSERT_EQ(digest().size(), 64u);
    EXPECT_EQ(update(digest()), 0);
    EXPECT_EQ(installed_version(), "1.1.0");
    ASSERT_TRUE(new_program_started());
    const std::string call = bexlor::wintest::read_text(program_dir_ / "Bexlor.exe.calls");
    // The text before the first '|' of the record must name the program folder. Without a '|', the
    // whole record is taken as the path.
    EXPECT_TRUE(fs::equivalent(fs::path(call.substr(0, call.find('|'))), program_dir_)) << call;
}

TEST_F(UpdateThroughTheHelper, AWrongDigestNeverRunsTheInstaller) {
    std::string wrong = digest();
    // A leading '0' becomes '1' and any other digit becomes '0', so the digest always differs but
    // keeps its length and stays valid hexadecimal.
    wrong[0] = wrong[0] == '0' ? '1' : '0';
    EXPECT_EQ(update(wrong), 2);
    EXPECT_EQ(installed_version(), "1.0.0");
    EXPECT_EQ(uninstall_value(L"DisplayVersion"), L"1.0.0");
    // `update()` itself ran the old program with --sleep-until, a run that leaves no such file, so
    // its presence would mean the helper had started the program.
    EXPECT_FALSE(fs::exists(program_dir_ / "Bexlor.exe.calls"));
}

TEST_F(UpdateThroughTheHelper, AFailedInstallationKeepsTheOldVersionAndAsksTheUser) {
    // Another copy of the program holds its mutex, so the installer gives up.
    bexlor::platform::win::UniqueHandle mutex(::CreateMutexW(nullptr, FALSE, L"BexlorBrowser.Official"));
    ASSERT_TRUE(mutex.valid());
    const fs::path seen = temp_.path() / "box.txt";
    // Started before `update()`, because the message box comes up while that call is waiting for
    // the helper and something has to answer it.
    auto user = Process::start({path_to_utf8(bexlor::wintest::own_directory() / "updater_stub.exe"), "--answer", "no",
                                path_to_utf8(seen)});
    const int code = update(digest());
    mutex.reset();

    EXPECT_EQ(code, 3) << "the helper ends with the installer's code";
    EXPECT_EQ(user.wait(std::chrono::seconds(30)), 0) << "no message box was shown";
    EXPECT_EQ(installed_version(), "1.0.0");
    EXPECT_TRUE(fs::exists(program_dir_ / "only-in-1.0.0.txt"));
    // After the answer "no", the program must not be started again.
    EXPECT_FALSE(fs::exists(program_dir_ / "Bexlor.exe.calls"));
}

}  // namespace
