/*
 * Checks the removal of what proxy checks leave on disk: the check's own folder and the agent's
 * runtime and log folders named after it. One test removes the folders of a single finished check,
 * with and without keeping the log. The other runs the start-up sweep over folders whose file
 * times were set back, and looks at what is gone and what stays.
 */
#include "launch/check_leftovers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "launch/proxy_agent_launcher.h"
#include "test_support.h"

namespace bexlor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A data root of its own with one account's folders.
class CheckLeftoversTest : public ::testing::Test {
protected:
    CheckLeftoversTest() : data_env_("BEXLOR_DATA_DIR", data_.path().c_str()) {}

    // A folder holding one file, both last written `age` ago.
    fs::path folder(const fs::path& path, fs::file_time_type::duration age) {
        test::write_file(path / "file", "x");
        const auto when = fs::file_time_type::clock::now() - age;
        fs::last_write_time(path / "file", when);
        // The folder's time is set last, because creating the file in it had just moved it to now.
        fs::last_write_time(path, when);
        return path;
    }

    // Declared first because members are built in this order: the environment variable and the
    // account path both use its path, and the variable is restored before the folder goes.
    test::TempDir data_;
    test::ScopedEnv data_env_;
    fs::path account_ = data_.path() / "account_data" / "acc";
};

TEST_F(CheckLeftoversTest, AFinishedCheckTakesItsFoldersAndItsAgentsFoldersAlong) {
    for (const bool keep_log : {false, true}) {
        SCOPED_TRACE(keep_log ? "saved proxy" : "one-off check");
        const fs::path check_dir = account_ / "profiles" / "_proxy_check_x1";
        // An empty record has no id, so the agent's folders take their name from the check folder,
        // _proxy_check_x1.
        const launch::AgentFolders agent = launch::agent_folders(nlohmann::ordered_json::object(), check_dir);
        EXPECT_EQ(agent.log, data_.path() / "logs" / "profiles" / "_proxy_check_x1");
        for (const fs::path& each : {check_dir, agent.runtime, agent.log}) folder(each, 0s);

        launch::remove_check_folders(check_dir, keep_log);
        EXPECT_FALSE(fs::exists(check_dir));
        EXPECT_FALSE(fs::exists(agent.runtime));
        // The log is the only folder that depends on the flag; it is removed below so that the
        // next round starts without it.
        EXPECT_EQ(fs::exists(agent.log / "file"), keep_log);
        fs::remove_all(agent.log);
    }
    launch::remove_check_folders(account_ / "temp" / "proxy-check-gone");  // nothing there: no failure
}

TEST_F(CheckLeftoversTest, StartUpRemovesOnlyCheckFoldersUntouchedForADay) {
    // One hour past the limit of a day, while the 23h folder below lies one hour short of it.
    const auto old = 25h;
    // Covers both name prefixes and the four places where such folders lie, two under the account
    // and two under the data root.
    const std::vector<fs::path> stale = {
        folder(account_ / "profiles" / "_proxy_check_a", old),
        folder(account_ / "temp" / "proxy-check-b", old),
        folder(data_.path() / "temp" / "proxy-agent" / "_proxy_check_c", old),
        folder(data_.path() / "logs" / "profiles" / "proxy-check-d", old),
    };
    const std::vector<fs::path> kept = {
        folder(account_ / "profiles" / "0123456789abcdef0123456789abcdef", old),  // a profile
        folder(data_.path() / "logs" / "profiles" / "0123456789abcdef0123456789abcdef", old),
        folder(account_ / "profiles" / "_proxy_check_fresh", 1h),
        folder(data_.path() / "logs" / "profiles" / "proxy-check-running", 23h),
    };
    // A saved proxy's log written to today, in a folder made long ago.
    const fs::path shared_log = folder(data_.path() / "logs" / "profiles" / "_proxy_check_saved", old);
    test::write_file(shared_log / "proxy-agent.log", "today");
    // Adding the log moved the folder's time to now, so it is set back. Only the file inside is
    // recent, and that alone must save the folder.
    fs::last_write_time(shared_log, fs::file_time_type::clock::now() - old);

    launch::remove_stale_check_leftovers(account_);
    for (const fs::path& each : stale) EXPECT_FALSE(fs::exists(each)) << each;
    for (const fs::path& each : kept) EXPECT_TRUE(fs::exists(each / "file")) << each;
    EXPECT_TRUE(fs::exists(shared_log / "proxy-agent.log"));

    launch::remove_stale_check_leftovers(data_.path() / "account_data" / "missing");  // no failure
}

}  // namespace
}  // namespace bexlor
