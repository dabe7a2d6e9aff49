// The store on Windows: a proxy password at rest is a DPAPI blob under the build's entropy that
// the system itself opens, and a blob the system sealed loads through the store.
#include "profiles/storage.h"

#include "build_settings.h"
#include "system_dpapi.h"
#include "platform/base64.h"
#include "platform/process.h"
#include "store_fixture.h"
#include "wait_until.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace bexlor::profiles {
namespace {

using Json = nlohmann::ordered_json;
using test::StoreTest;
namespace dpapi = bexlor::test::dpapi;

TEST_F(StoreTest, WindowsPasswordAtRestIsADpapiBlobOfTheBuildEntropy) {
    const RecordList proxies = {
        Json{{"id", "x"}, {"config", {{"server", "http://h:1"}, {"username", "u"}, {"password", "Пароль-Win-1"}}}}};
    store().save_proxies(proxies);
    const std::string stored = Json::parse(read("proxies.json"))[0]["config"]["password"];
    ASSERT_EQ(stored.substr(0, 4), "dp1:");
    const auto blob = platform::base64_decode(std::string_view(stored).substr(4));
    ASSERT_TRUE(blob);
    EXPECT_EQ(dpapi::unprotect(*blob, build::DATA_PROTECTION_ENTROPY), "Пароль-Win-1");
    EXPECT_EQ(dpapi::unprotect(*blob, "another entropy"), std::nullopt);
    EXPECT_EQ(store().load_proxies(), proxies);
}

TEST_F(StoreTest, WindowsPasswordSealedByTheSystemLoadsPlainAndIsKeptAsStored) {
    const std::string sealed =
        "dp1:" + platform::base64_encode(dpapi::protect("sealed-by-dpapi", build::DATA_PROTECTION_ENTROPY));
    write("profiles.json",
          R"([{"id": "p", "proxy": {"server": "socks5://h:2", "username": "u", "password": ")" + sealed + R"("}}])");
    const RecordList profiles = store().load_profiles();
    ASSERT_EQ(profiles.size(), 1U);
    EXPECT_EQ(profiles[0]["proxy"]["password"], "sealed-by-dpapi");
    store().save_profiles(profiles);
    EXPECT_EQ(Json::parse(read("profiles.json"))[0]["proxy"]["password"], sealed);
}

/// Another program that holds a list file open for a while, as virus scanners and sync tools do.
class HeldListTest : public StoreTest {
protected:
    platform::Process hold(const char* file, const char* share, int milliseconds) {
        const std::filesystem::path ready = temp_ / "held";
        std::filesystem::remove(ready);
        platform::Process holder = platform::Process::start({BEXLOR_STORE_CHILD, "hold", (account_dir() / file).string(),
                                                             share, std::to_string(milliseconds), ready.string()});
        const auto started = [&] { return std::filesystem::exists(ready); };
        EXPECT_TRUE(bexlor::test::wait_until(started, std::chrono::seconds(20))) << "the holder did not start";
        return holder;
    }
};

TEST_F(HeldListTest, ListHeldOpenByAnotherProgram) {
    const RecordList first = {Json{{"id", "a"}, {"name", "first"}}};
    const RecordList second = {Json{{"id", "b"}, {"name", "second"}}};
    store().save_folders(first);
    const std::string before = read("folders.json");

    {  // held for a moment: the save waits for it
        platform::Process holder = hold("folders.json", "read", 300);
        EXPECT_EQ(store().load_folders(), first);  // reading is shared
        store().save_folders(second);
        EXPECT_EQ(store().load_folders(), second);
        holder.wait(std::chrono::seconds(10));
    }
    store().save_folders(first);
    {  // held for long: the save gives up with the system's reason and the list stays whole
        platform::Process holder = hold("folders.json", "read", 10000);
        EXPECT_THROW(store().save_folders(second), std::filesystem::filesystem_error);
        EXPECT_EQ(read("folders.json"), before);
        holder.kill();
        holder.wait(std::chrono::seconds(10));
    }
    {  // not even readable for a moment: read again, not set aside as broken
        platform::Process holder = hold("folders.json", "none", 100);
        EXPECT_EQ(store().load_folders(), first);
        EXPECT_TRUE(test::broken_backups(account_dir() / "folders.json").empty());
        holder.wait(std::chrono::seconds(10));
    }
    for (const auto& entry : std::filesystem::directory_iterator(account_dir())) {
        EXPECT_NE(entry.path().extension(), ".tmp") << entry.path();
    }
}

}  // namespace
}  // namespace bexlor::profiles
