/*
 * Checks where the program keeps its data, who may enter those folders, and how it finds its own
 * resources. A table covers the rules that turn environment variables into the data root; the
 * later tests set the data folder variable to a temporary folder and then call the path functions,
 * which follow it. Path functions only compute, while ensure_directories() creates the tree and
 * tightens its permissions. The instance lock depends on both, since it falls back to the data
 * root when the runtime directory is unsuitable.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/app_paths.h"
#include "core/data_root.h"
#include "platform/windows_instance.h"
#include "test_support.h"

namespace bexlor::app {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;
using test::TempDir;

// The system family is an input, so the Windows and macOS rules can be checked on whatever system
// runs the tests. A null variable is unset, which differs from one holding only spaces.
struct DataRootCase {
    const char* name;
    os::Family family;
    const char* data_dir;      // BEXLOR_DATA_DIR; "{tmp}" stands for the test's directory
    const char* local_appdata;
    const char* xdg_data_home;
    const char* expected;      // relative to the test's directory
};

class DataRootTest : public ::testing::TestWithParam<DataRootCase> {
protected:
    // The table is built before the test's folder exists, so rows carry a placeholder that is
    // filled in here. Only the first "{tmp}" is replaced, and text without one is returned as it
    // is.
    std::string fill(const char* text) const {
        std::string value = text;
        auto at = value.find("{tmp}");
        if (at != std::string::npos) value.replace(at, 5, tmp_.path().string());
        return value;
    }

    TempDir tmp_;
};

TEST_P(DataRootTest, Resolves) {
    const auto& c = GetParam();
    fs::create_directories(tmp_ / "real");
    // Serves the row that expects "link/sub" to resolve to "real/sub".
    fs::create_directory_symlink(tmp_ / "real", tmp_ / "link");
    // The filled strings are kept in locals so that the pointers taken from them below stay valid
    // for the whole test.
    auto data_dir = c.data_dir ? std::optional(fill(c.data_dir)) : std::nullopt;
    auto local = c.local_appdata ? std::optional(fill(c.local_appdata)) : std::nullopt;
    auto xdg = c.xdg_data_home ? std::optional(fill(c.xdg_data_home)) : std::nullopt;
    ScopedEnv home("HOME", (tmp_.path() / "home").c_str());
    ScopedEnv root_var("BEXLOR_TEST_ROOT", (tmp_.path() / "r").c_str());
    // Must be unset for the rows that expect an unknown name to stay in the path as written.
    ScopedEnv unknown("BEXLOR_NO_SUCH_VAR", nullptr);
    ScopedEnv data_env(DATA_DIR_ENV, data_dir ? data_dir->c_str() : nullptr);
    ScopedEnv local_env("LOCALAPPDATA", local ? local->c_str() : nullptr);
    ScopedEnv xdg_env("XDG_DATA_HOME", xdg ? xdg->c_str() : nullptr);

    // The temporary folder may itself lie behind a link, so it is resolved too before the
    // comparison.
    EXPECT_EQ(resolve_data_root(c.family), fs::weakly_canonical(tmp_.path()) / c.expected);
}

constexpr auto OTHER = os::Family::Other;
constexpr auto MAC = os::Family::MacOS;
constexpr auto WINDOWS = os::Family::Windows;

// The data folder variable comes first and is used without an added folder name. Next come the
// Library folder on macOS, LOCALAPPDATA, XDG_DATA_HOME and finally .local/share under HOME; a
// value of only spaces is passed over. Percent names are expanded for Windows only. In
// "${BEXLOR_TEST_ROOT}x" the braces end the name, so the value ending in "r" gives "rx".
INSTANTIATE_TEST_SUITE_P(
    Rules, DataRootTest,
    ::testing::Values(
        DataRootCase{"set_used_as_is", OTHER, "{tmp}/custom", "{tmp}/lad", "{tmp}/xdg", "custom"},
        DataRootCase{"surrounding_space_trimmed", OTHER, " \t{tmp}/custom \n", nullptr, nullptr, "custom"},
        DataRootCase{"only_spaces_ignored", OTHER, "   ", nullptr, "{tmp}/xdg", "xdg/Bexlor"},
        DataRootCase{"dollar_name", OTHER, "$BEXLOR_TEST_ROOT/data", nullptr, nullptr, "r/data"},
        DataRootCase{"dollar_braces", OTHER, "${BEXLOR_TEST_ROOT}x", nullptr, nullptr, "rx"},
        DataRootCase{"unknown_names_kept", OTHER, "{tmp}/$BEXLOR_NO_SUCH_VAR/${BEXLOR_NO_SUCH_VAR}", nullptr,
                     nullptr, "$BEXLOR_NO_SUCH_VAR/${BEXLOR_NO_SUCH_VAR}"},
        DataRootCase{"percent_only_on_windows", OTHER, "{tmp}/%BEXLOR_TEST_ROOT%", nullptr, nullptr,
                     "%BEXLOR_TEST_ROOT%"},
        DataRootCase{"leading_tilde", OTHER, "~/bx", nullptr, nullptr, "home/bx"},
        DataRootCase{"symlink_resolved", OTHER, "{tmp}/link/sub", nullptr, nullptr, "real/sub"},
        DataRootCase{"dot_dot_resolved", OTHER, "{tmp}/real/../custom", nullptr, nullptr, "custom"},
        DataRootCase{"local_appdata", OTHER, nullptr, "{tmp}/lad", "{tmp}/xdg", "lad/Bexlor"},
        DataRootCase{"local_appdata_spaces_ignored", OTHER, nullptr, "  ", "{tmp}/xdg", "xdg/Bexlor"},
        DataRootCase{"xdg_data_home", OTHER, nullptr, nullptr, " {tmp}/xdg ", "xdg/Bexlor"},
        DataRootCase{"xdg_with_tilde", OTHER, nullptr, nullptr, "~/xdg", "home/xdg/Bexlor"},
        DataRootCase{"xdg_fallback", OTHER, nullptr, nullptr, nullptr, "home/.local/share/Bexlor"},
        DataRootCase{"xdg_spaces_fallback", OTHER, nullptr, nullptr, " ", "home/.local/share/Bexlor"},
        DataRootCase{"mac_before_local_appdata", MAC, nullptr, "{tmp}/lad", nullptr,
                     "home/Library/Application Support/Tovane"},
        DataRootCase{"mac_data_dir_wins", MAC, "{tmp}/custom", nullptr, nullptr, "custom"},
        DataRootCase{"windows_percent_expanded", WINDOWS, "  %BEXLOR_TEST_ROOT%/d  ", nullptr, nullptr, "r/d"},
        DataRootCase{"windows_unknown_percent_kept", WINDOWS, "{tmp}/%BEXLOR_NO_SUCH_VAR%/%", nullptr, nullptr,
                     "%BEXLOR_NO_SUCH_VAR%/%"},
        DataRootCase{"windows_local_appdata", WINDOWS, nullptr, "{tmp}/lad", nullptr, "lad/Bexlor"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(DataRoot, RelativeValueIsTakenAgainstTheWorkingDirectory) {
    TempDir tmp;
    auto previous = fs::current_path();
    // The working directory belongs to the whole process. The path is computed while it is
    // changed, and it is put back before the check and before the temporary folder is removed.
    fs::current_path(tmp.path());
    ScopedEnv data_env(DATA_DIR_ENV, "rel/data");
    auto resolved = user_data_dir();
    fs::current_path(previous);
    EXPECT_EQ(resolved, fs::weakly_canonical(tmp.path()) / "rel" / "data");
}

// The tilde counts only as the whole first component: "~" and "~/x" expand, while "~other" and a
// tilde further inside stay as written.
TEST(DataRoot, TildeOfAnotherUserIsNotTheHomeDirectory) {
    ScopedEnv home("HOME", "/home/someone");
    EXPECT_EQ(expand_home("~other/x", OTHER), "~other/x");
    EXPECT_EQ(expand_home("~", OTHER), "/home/someone");
    EXPECT_EQ(expand_home("a/~/b", OTHER), "a/~/b");
}

TEST(EnsureDirectories, CreatesTheStandardTreeAndAcceptsExistingOnes) {
    TempDir tmp;
    ScopedEnv data_env(DATA_DIR_ENV, (tmp.path() / "root").c_str());
    const auto root = fs::weakly_canonical(tmp.path()) / "root";
    EXPECT_EQ(profiles_dir(), root / "account_data");
    // The databases lie in the root itself, which is why the list of created folders below has no
    // entry for them.
    EXPECT_EQ(databases_dir(), root);
    EXPECT_FALSE(fs::exists(root)) << "accessors compute paths only";

    ensure_directories();
    // The second call shows that folders already in place are not an error.
    ensure_directories();

    std::vector<std::string> created;
    for (const auto& entry : fs::directory_iterator(root)) created.push_back(entry.path().filename().string());
    // Directory iteration has no fixed order. Comparing the whole sorted list also catches a
    // folder that should not be there.
    std::sort(created.begin(), created.end());
    EXPECT_EQ(created, (std::vector<std::string>{"account_data", "cache", "logs", "temp", "updates"}));
    EXPECT_EQ(logs_dir(), root / "logs");
    EXPECT_EQ(temp_dir(), root / "temp");
    EXPECT_EQ(updates_dir(), root / "updates");
    EXPECT_EQ(cache_dir(), root / "cache");
}

// Reads the mode of the path itself, so a link is not mistaken for its target.
fs::perms mode_of(const fs::path& path) { return fs::symlink_status(path).permissions() & fs::perms::mask; }

// The data root holds proxy hosts, user names and sealed secrets: nobody else may look inside,
// also in a data root that an earlier version made with the default modes.
TEST(EnsureDirectories, KeepsTheDataRootToItsUser) {
    TempDir tmp;
    const fs::path root = tmp.path() / "root";
    ScopedEnv data_env(DATA_DIR_ENV, root.c_str());
    const fs::path account = root / "account_data" / "a1";
    const fs::path browser_file = account / "profiles" / "p1" / "Default" / "Preferences";
    // The tree is built by hand before ensure_directories() runs, because the test is about
    // tightening what already exists, not only about new folders.
    fs::create_directories(browser_file.parent_path());
    const fs::path old_log = root / "logs" / "bexlor.log";
    fs::create_directories(old_log.parent_path());
    for (const fs::path& file : {root / "profiles.json", account / "proxies.json", browser_file, old_log}) {
        test::write_file(file, "[]");
    }
    // If permissions were changed through this link, the file outside the root would lose its read
    // bits, which the last check would show.
    fs::create_symlink(tmp.path() / "outside", root / "link");
    test::write_file(tmp.path() / "outside", "x");
    const auto open = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                      fs::perms::others_exec;
    // Sets each mode explicitly, folders to 0755 and files to 0644, so that the umask of the test
    // run does not decide the starting point.
    for (const fs::path& path : {root, root / "account_data", account, account / "profiles", root / "profiles.json",
                                 account / "proxies.json", browser_file, tmp.path() / "outside", root / "logs",
                                 old_log}) {
        fs::permissions(path, fs::is_directory(path) ? open : open & ~fs::perms::owner_exec & ~fs::perms::group_exec &
                                                                         ~fs::perms::others_exec);
    }

    ensure_directories();

    const auto private_dir = fs::perms::owner_all;
    const auto private_file = fs::perms::owner_read | fs::perms::owner_write;
    // The empty name stands for the root itself. The cache, temp and updates folders did not exist
    // before, so they show that new folders are private as well.
    for (const char* dir : {"", "account_data", "account_data/a1", "account_data/a1/profiles", "logs", "cache", "temp",
                            "updates"}) {
        EXPECT_EQ(mode_of(root / dir), private_dir) << dir;
    }
    EXPECT_EQ(mode_of(root / "profiles.json"), private_file);
    EXPECT_EQ(mode_of(account / "proxies.json"), private_file);
    EXPECT_EQ(mode_of(old_log), private_file) << "logs hold proxy hosts and user names";
    // What the browser keeps inside its own folders, and whatever a link points at, stay as they are.
    EXPECT_EQ(mode_of(browser_file), private_file | fs::perms::group_read | fs::perms::others_read);
    EXPECT_EQ(mode_of(tmp.path() / "outside"), private_file | fs::perms::group_read | fs::perms::others_read);
}

// The lock that keeps a second instance out must not sit where another user can create it first.
TEST(InstanceLock, LivesInAPrivateRuntimeDirectoryOrTheDataRoot) {
    TempDir tmp;
    const fs::path root = tmp.path() / "root";
    ScopedEnv data_env(DATA_DIR_ENV, root.c_str());
    const fs::path runtime = tmp.path() / "run";
    fs::create_directory(runtime);
    // The runtime directory is used only when the variable holds an absolute path to an existing
    // directory that is closed to everyone but its owner. Even a single group read bit sends the
    // lock to the data root.
    const struct {
        const char* name;
        const char* runtime;  // XDG_RUNTIME_DIR; null: unset
        fs::perms mode;
        bool in_runtime;
    } cases[] = {
        {"private runtime directory", runtime.c_str(), fs::perms::owner_all, true},
        {"unset", nullptr, fs::perms::owner_all, false},
        {"open to others", runtime.c_str(), fs::perms::all, false},
        {"readable by the group", runtime.c_str(), fs::perms::owner_all | fs::perms::group_read, false},
        {"relative", "run", fs::perms::owner_all, false},
        {"missing", "/nonexistent/bexlor-run", fs::perms::owner_all, false},
    };
    for (const auto& c : cases) {
        // Applied in each row, since the previous row may have left the directory open.
        fs::permissions(runtime, c.mode);
        ScopedEnv runtime_env("XDG_RUNTIME_DIR", c.runtime);
        const fs::path lock = instance_lock_path("Bexlor.Test", user_data_dir());
        // The runtime path is expected just as it was given, but the data root in its resolved
        // form, because user_data_dir() returns it resolved.
        EXPECT_EQ(lock, (c.in_runtime ? runtime : fs::weakly_canonical(root)) / "Bexlor.Test.lock") << c.name;
        // Nothing in this test creates the data root, so in the fallback rows instance_lock_path()
        // has to make it. The check after the loop shows that it is made private.
        EXPECT_TRUE(fs::is_directory(lock.parent_path())) << c.name;
    }
    EXPECT_EQ(mode_of(root), fs::perms::owner_all);
}

// A regular file where the root should be cannot be worked around, so the error reaches the caller
// instead of leaving a half-made tree unnoticed.
TEST(EnsureDirectories, ReportsAFileInTheWay) {
    TempDir tmp;
    test::write_file(tmp / "root", "not a directory");
    ScopedEnv data_env(DATA_DIR_ENV, (tmp.path() / "root").c_str());
    EXPECT_THROW(ensure_directories(), fs::filesystem_error);
}

// Program and legacy folders depend on where the executable lies, not on the data folder variable,
// while the migration marker lies under the data root.
TEST(ProgramPaths, FollowTheRunningExecutable) {
    EXPECT_EQ(program_dir(), fs::canonical(BEXLOR_BIN_DIR));
    EXPECT_EQ(legacy_data_dir(), program_dir() / "data");
    EXPECT_TRUE(fs::exists(resource_path("VERSION.txt"))) << "the build lays resources out beside the program";

    TempDir tmp;
    ScopedEnv data_env(DATA_DIR_ENV, tmp.path().c_str());
    EXPECT_EQ(migration_marker_path(), fs::weakly_canonical(tmp.path()) / ".migration" / "legacy-data-v1.json");
}

TEST(ResourcePath, JoinsRelativePaths) {
    EXPECT_EQ(resource_path("assets/bexlor.ico"), resource_dir() / "assets" / "bexlor.ico");
    // Joined without normalising: the "." stays, and "x..y" is an ordinary name because only a
    // component that is exactly ".." is refused.
    EXPECT_EQ(resource_path("assets/./x..y"), resource_dir() / "assets" / "." / "x..y");
}

// A ".." component is refused wherever it stands, without working out where the path would end:
// "assets/.." is rejected although it leads only to the resource root itself. Absolute paths are
// refused too, since joining one would replace the root.
TEST(ResourcePath, RefusesPathsThatLeaveTheResourceRoot) {
    for (const char* path : {"../VERSION.txt", "assets/../../etc/passwd", "assets/..", "/etc/passwd", "//server/x"}) {
        try {
            resource_path(path);
            ADD_FAILURE() << path << " was accepted";
        } catch (const std::invalid_argument& error) {
            EXPECT_STREQ(error.what(), "Resource path must be relative to the application.") << path;
        }
    }
}

}  // namespace
}  // namespace bexlor::app
