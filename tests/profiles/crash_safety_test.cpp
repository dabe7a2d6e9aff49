#include "platform/process.h"
#include "profiles/list_file.h"
#include "profiles/storage.h"
#include "sample_lists.h"
#include "store_fixture.h"
#include "wait_until.h"

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <thread>

namespace bexlor::profiles {
namespace {

namespace fs = std::filesystem;
using platform::Process;
using test::StoreTest;

const std::string CHILD = BEXLOR_STORE_CHILD;

class StoreChildTest : public StoreTest {
protected:
    Process start_child(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), CHILD);
        platform::ProcessOptions options;
        options.extra_environment["BEXLOR_DATA_DIR"] = root().string();
        return Process::start(arguments, options);
    }

    std::vector<fs::path> temporary_files() const {
        std::vector<fs::path> found;
        for (const auto& entry : fs::directory_iterator(account_dir())) {
            if (entry.path().extension() == ".tmp") found.push_back(entry.path());
        }
        return found;
    }
};

TEST_F(StoreChildTest, KilledWhileSavingLeavesTheOldOrTheNewList) {
    const RecordList initial = test::sample_profiles(150, "a");
    store().save_profiles(initial);
    const std::string old_text = format_records(initial);
    const std::string new_text = format_records(test::sample_profiles(300, "b"));
    ASSERT_EQ(read("profiles.json"), old_text);

    std::mt19937 random(20240601);
    std::uniform_int_distribution<int> delay_us(0, 8000);
    const fs::path ready = temp_ / "child-ready";
    int saw_new = 0;
    for (int kill = 0; kill < 200; ++kill) {
        fs::remove(ready);
        Process child = start_child({"loop", "account1", ready.string()});
        bexlor::test::wait_until([&] { return fs::exists(ready); }, std::chrono::seconds(10),
                                 std::chrono::microseconds(200));
        std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
        child.kill();
        child.wait(std::chrono::seconds(10));

        const std::string text = read("profiles.json");
        ASSERT_TRUE(text == old_text || text == new_text) << "after kill " << kill << ": " << text.size() << " bytes";
        saw_new += text == new_text;
    }
    EXPECT_GT(saw_new, 0);  // the kills did land while the child was saving

    // Leftovers of killed saves neither block a save nor survive the next load.
    store().save_profiles(initial);
    EXPECT_EQ(store().load_profiles(), initial);
    EXPECT_TRUE(temporary_files().empty());
}

TEST_F(StoreChildTest, FailedSaveLeavesTheOldFile) {
#ifdef _WIN32
    GTEST_SKIP() << "POSIX only: the child drops to another user (setuid) and limits file size (setrlimit)";
#endif
    const RecordList initial = test::sample_profiles(3, "a");
    store().save_profiles(initial);
    const std::string before = read("profiles.json");

    {  // a folder the saving user cannot write to
        fs::permissions(account_dir(), fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                        fs::perm_options::remove);
        Process child = start_child({"save-once", "account1", "10", "--unprivileged"});
        EXPECT_EQ(child.wait(std::chrono::seconds(20)), 3);
        fs::permissions(account_dir(), fs::perms::owner_write, fs::perm_options::add);
        EXPECT_EQ(read("profiles.json"), before);
        EXPECT_TRUE(temporary_files().empty());
    }
    {  // a full disk, as a file-size limit
        Process child = start_child({"save-once", "account1", "500", "--file-size-limit", "4096"});
        EXPECT_EQ(child.wait(std::chrono::seconds(20)), 3);
        EXPECT_EQ(read("profiles.json"), before);
        EXPECT_TRUE(temporary_files().empty());
    }
    Process child = start_child({"save-once", "account1", "500"});
    EXPECT_EQ(child.wait(std::chrono::seconds(20)), 0);
    EXPECT_EQ(store().load_profiles(), test::sample_profiles(500, "c"));
}

}  // namespace
}  // namespace bexlor::profiles
