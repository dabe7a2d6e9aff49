#include "profiles/storage.h"

#include "store_fixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace bexlor::profiles {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using test::StoreTest;

class LegacyClaimTest : public StoreTest {
protected:
    void put_legacy(const char* file, std::string_view text) {
        fs::create_directories(root());
        bexlor::test::write_file(root() / file, text);
    }
};

TEST_F(LegacyClaimTest, MergesListsMovesProfileFoldersAndMarksTheRoot) {
    store().save_profiles({Json{{"id", "a"}, {"name", "own"}}});
    put_legacy("profiles.json", R"([{"id": "a", "name": "legacy a"}, {"id": "b", "name": "first b"}, 7,
                                    {"name": "no id"}, {"id": "b", "name": "second b"}, {"id": "", "name": "empty id"}])");
    put_legacy("proxies.json", R"([{"id": "x", "config": {"server": "http://h:1", "username": "u", "password": "legacy-pw"}}])");
    put_legacy("folders.json", "not json");
    bexlor::test::write_file(root() / "profiles" / "a" / "kept-at-root", "legacy");
    bexlor::test::write_file(root() / "profiles" / "b" / "Default" / "Preferences", "moved");
    bexlor::test::write_file(root() / "profiles" / "loose-file", "moved too");
    bexlor::test::write_file(account_dir() / "profiles" / "a" / "own", "account");

    EXPECT_TRUE(store().claim_legacy_storage());

    const RecordList profiles = store().load_profiles();
    ASSERT_EQ(profiles.size(), 4U);
    EXPECT_EQ(profiles[0]["name"], "own");
    EXPECT_EQ(profiles[1]["name"], "first b");
    EXPECT_EQ(profiles[2]["name"], "no id");
    EXPECT_EQ(profiles[3]["name"], "empty id");
    const RecordList proxies = store().load_proxies();
    ASSERT_EQ(proxies.size(), 1U);
    EXPECT_EQ(proxies[0]["config"]["password"], "legacy-pw");
    EXPECT_EQ(read("proxies.json").find("legacy-pw"), std::string::npos);
    EXPECT_EQ(read("folders.json"), "[]");

    EXPECT_TRUE(fs::exists(root() / "profiles" / "a" / "kept-at-root"));
    EXPECT_FALSE(fs::exists(account_dir() / "profiles" / "a" / "kept-at-root"));
    EXPECT_EQ(bexlor::test::read_file(account_dir() / "profiles" / "b" / "Default" / "Preferences"), "moved");
    EXPECT_EQ(bexlor::test::read_file(account_dir() / "profiles" / "loose-file"), "moved too");
    EXPECT_FALSE(fs::exists(root() / "profiles" / "b"));
    EXPECT_TRUE(fs::exists(root() / "profiles.json"));  // legacy files stay where they were

    const Json marker = Json::parse(bexlor::test::read_file(root() / LEGACY_OWNER_FILE));
    EXPECT_EQ(marker["account_id"], "account1");
    EXPECT_EQ(marker["claimed_at"], now_);  // the store's clock
    EXPECT_EQ(marker.begin().key(), "account_id");
}

TEST_F(LegacyClaimTest, HappensOncePerDataRoot) {
    put_legacy("profiles.json", R"([{"id": "p"}])");
    EXPECT_TRUE(ProfileStore(root(), " account1 ").claim_legacy_storage());
    const std::string marker = bexlor::test::read_file(root() / LEGACY_OWNER_FILE);
    const std::string claimed = read("profiles.json");

    put_legacy("profiles.json", R"([{"id": "p"}, {"id": "q"}])");
    EXPECT_FALSE(store().claim_legacy_storage());
    EXPECT_FALSE(ProfileStore(root(), "account2").claim_legacy_storage());
    EXPECT_EQ(read("profiles.json"), claimed);
    EXPECT_FALSE(fs::exists(root() / "account_data" / "account2"));
    EXPECT_EQ(bexlor::test::read_file(root() / LEGACY_OWNER_FILE), marker);
}

TEST_F(LegacyClaimTest, WithoutLegacyDataTheAccountFilesAreStillWritten) {
    write("proxies.json", "{broken");
    write("folders.json", R"({"id": "not a list"})");
    EXPECT_TRUE(store().claim_legacy_storage());
    for (const char* file : {"profiles.json", "proxies.json", "folders.json"}) EXPECT_EQ(read(file), "[]") << file;
    // Neither is lost to the claim's writes.
    EXPECT_THAT(test::broken_backups(account_dir() / "proxies.json"), ::testing::ElementsAre(::testing::Pair(::testing::_, "{broken")));
    EXPECT_THAT(test::broken_backups(account_dir() / "folders.json"),
                ::testing::ElementsAre(::testing::Pair(::testing::_, R"({"id": "not a list"})")));
    EXPECT_TRUE(fs::is_directory(account_dir() / "profiles"));
}

TEST_F(LegacyClaimTest, FailedClaimLeavesNoMarkerAndCanBeRepeated) {
    put_legacy("profiles.json", R"([{"id": "p"}, {"id": "q"}])");
    bexlor::test::write_file(root() / "profiles" / "p" / "data", "p");
    {  // the account's folder list cannot be replaced
        const bexlor::test::BlockedPath blocked(account_dir() / "folders.json");
        EXPECT_ANY_THROW(store().claim_legacy_storage());
        EXPECT_FALSE(fs::exists(root() / LEGACY_OWNER_FILE));
    }
    EXPECT_TRUE(store().claim_legacy_storage());
    ASSERT_EQ(store().load_profiles().size(), 2U);
    EXPECT_TRUE(fs::exists(account_dir() / "profiles" / "p" / "data"));
}

}  // namespace
}  // namespace bexlor::profiles
