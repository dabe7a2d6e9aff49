// The refresh-token vault: entry names, replacement, and files that do not unseal.
#include <string>

#include <gtest/gtest.h>

#include "accounts/token_storage.h"
#include "build_settings.h"
#include "platform/data_protection.h"
#include "test_support.h"

namespace bexlor::accounts {
namespace {

namespace fs = std::filesystem;

// Counts direct entries of whatever kind without descending. The iterator throws when the folder
// is missing, so call this only after something has been saved.
int file_count(const fs::path& dir) {
    int count = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir)) {
        ++count;
    }
    return count;
}

// The id becomes a file name, so separators and dots have to go: "../../etc/passwd" ends up as the
// single name "etcpasswd" and cannot lead out of the folder. Letters are not limited to ASCII, and
// a byte that is not valid UTF-8 is dropped.
TEST(SafeAccountId, KeepsOnlyLettersAndDigits) {
    EXPECT_EQ(safe_account_id("abc-DEF_12"), "abcDEF12");
    EXPECT_EQ(safe_account_id("иван-1"), "иван1");
    EXPECT_EQ(safe_account_id("../../etc/passwd"), "etcpasswd");
    EXPECT_EQ(safe_account_id("a\xff"), "a");
}

TEST(TokenVault, UnusableIdFailsEveryOperationBeforeTouchingAnything) {
    bexlor::test::TempDir dir;
    const ProtectedTokenStore vault(dir / "credentials");
    // None of these ids has a letter or digit, so nothing is left to name a file with.
    for (const std::string id : {"---", "", " ./ "}) {
        EXPECT_THROW(vault.save(id, "token"), InvalidAccountId);
        EXPECT_THROW(vault.load(id), InvalidAccountId);
        EXPECT_THROW(vault.remove(id), InvalidAccountId);
    }
    try {
        vault.load("---");
    } catch (const InvalidAccountId& error) {
        EXPECT_STREQ(error.what(), "Invalid account id.");
    }
    // Neither the constructor nor a refused call may create the folder; the id is checked before
    // the disk is touched.
    EXPECT_FALSE(fs::exists(dir / "credentials"));
}

TEST(TokenVault, SealsReplacesAndForgets) {
    bexlor::test::TempDir dir;
    const ProtectedTokenStore vault(dir / "credentials");
    // A missing entry loads as an empty string, even while the folder itself does not exist yet.
    EXPECT_EQ(vault.load("acc-1"), "");

    vault.save("acc-1", "first-refresh-token");
    vault.save("acc1", "second-refresh-token");  // same entry: ids differ only by a hyphen
    EXPECT_EQ(file_count(dir / "credentials"), 1);
    EXPECT_TRUE(fs::exists(dir / "credentials" / "acc1.refresh.dpapi"));
    EXPECT_EQ(vault.load("acc-1"), "second-refresh-token");

    // Both saved tokens end in "refresh-token", so one search finds the plain text of either.
    const std::string stored = bexlor::test::read_file(dir / "credentials" / "acc1.refresh.dpapi");
    EXPECT_EQ(stored.find("refresh-token"), std::string::npos);

    vault.save("other", "other-token");
    // Reduces to "acc1" like the ids above, so it must delete that entry and leave "other" alone.
    vault.remove("a-c-c-1");
    EXPECT_EQ(vault.load("acc1"), "");
    EXPECT_EQ(vault.load("other"), "other-token");
    vault.remove("acc1");  // already gone
}

#ifdef __linux__  // macOS keeps the tokens in its keychain, Windows in the profile folder
TEST(TokenVault, OnlyItsUserEntersTheFolderAlsoOneMadeOpenBefore) {
    bexlor::test::TempDir dir;
    const ProtectedTokenStore vault(dir / "credentials");
    vault.save("acc1", "token");
    EXPECT_EQ(fs::status(dir / "credentials").permissions(), fs::perms::owner_all);

    // Opens the folder to mode 0755. The next save adds a new entry to an existing folder, so the
    // mode has to be set on each save and not only when the folder is made.
    fs::permissions(dir / "credentials", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                             fs::perms::others_read | fs::perms::others_exec);
    vault.save("acc2", "token");
    EXPECT_EQ(fs::status(dir / "credentials").permissions(), fs::perms::owner_all);
}
#endif

// Each bad file gives the same empty string as a missing entry, so a caller handles both alike and
// never sees an exception. The files are written directly, bypassing save().
TEST(TokenVault, FilesThatDoNotUnsealLoadAsEmpty) {
    bexlor::test::TempDir dir;
    const ProtectedTokenStore vault(dir / "credentials");
    vault.save("acc1", "token");
    const fs::path file = dir / "credentials" / "acc1.refresh.dpapi";

    bexlor::test::write_file(file, platform::seal_for_user("token", "another entropy value!"));
    EXPECT_EQ(vault.load("acc1"), "");

    // Sealed with the right entropy, so the changed byte is the only reason for unsealing to fail.
    const std::string sealed = platform::seal_for_user("token", build::DATA_PROTECTION_ENTROPY);
    for (const std::size_t at : {sealed.size() / 2, sealed.size() - 1}) {
        // Wine's DPAPI checks the sealed data and its signature but not the header fields before them.
        if (at == sealed.size() / 2 && bexlor::test::running_under_wine()) continue;
        std::string damaged = sealed;
        damaged[at] ^= 0x01;
        bexlor::test::write_file(file, damaged);
        EXPECT_EQ(vault.load("acc1"), "") << "byte " << at << " changed";
    }

    // This one unseals correctly, but FF and FE never occur in UTF-8, so the content is refused
    // after decryption.
    bexlor::test::write_file(file, platform::seal_for_user("\xff\xfe", build::DATA_PROTECTION_ENTROPY));
    EXPECT_EQ(vault.load("acc1"), "");

    bexlor::test::write_file(file, "");
    EXPECT_EQ(vault.load("acc1"), "");

    fs::remove(file);
    // A folder under the entry's name exists but cannot be read as a file.
    fs::create_directory(file);
    EXPECT_EQ(vault.load("acc1"), "");
}

}  // namespace
}  // namespace bexlor::accounts
