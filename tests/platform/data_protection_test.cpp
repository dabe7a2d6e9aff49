/*
 * Exercises sealing and unsealing with a key kept in a file under the user's configuration
 * directory, and the refusal of keys and blobs that don't fit. The fixture points XDG_CONFIG_HOME
 * into a temporary directory, and sealing makes the key there on first use, so tests switch keys
 * by switching that variable. Unsealing reports failure as an empty optional, while sealing throws
 * when the key file is unfit. The last test covers the keychain calls where no keychain exists.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "build_settings.h"
#include "platform/data_protection.h"
#include "test_support.h"

namespace bexlor::platform {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::ScopedEnv;
using test::TempDir;
using test::write_file;

// Has to be the same for sealing and unsealing; the tests pass it explicitly so they can also vary
// it.
constexpr std::string_view ENTROPY = build::DATA_PROTECTION_ENTROPY;

/// Each test gets its own configuration directory, so its own key.
class DataProtectionTest : public ::testing::Test {
protected:
    fs::path key_file() const { return tmp_ / "config" / "bexlor" / "data-protection.key"; }

    TempDir tmp_;
    // Declared after the directory because it uses its path. It also keeps the tests away from the
    // real key of whoever runs them.
    ScopedEnv config_{"XDG_CONFIG_HOME", (tmp_.path() / "config").c_str()};
};

TEST_F(DataProtectionTest, RoundTripsAnyBytes) {
    // The explicit length 10 keeps the bytes after the NUL, where a plain C string would stop.
    const std::vector<std::string> plains = {"", "p@ss:word", std::string("nul\0inside", 10), "пароль",
                                             std::string(1 << 20, 'z')};
    for (const auto& plain : plains) {
        auto blob = seal_for_user(plain, ENTROPY);
        // The overhead is fixed: an empty text gives 29 bytes, and the 9 bytes of "p@ss:word" give
        // 38.
        EXPECT_EQ(blob.size(), plain.size() + 29) << "version, nonce and tag around the ciphertext";
        // An empty text is found in any string, and a very short one could turn up in the
        // ciphertext by chance.
        if (plain.size() > 3) {
            EXPECT_EQ(blob.find(plain), std::string::npos);
        }
        EXPECT_EQ(unseal_for_user(blob, ENTROPY), plain);
    }
    EXPECT_NE(seal_for_user("same", ENTROPY), seal_for_user("same", ENTROPY)) << "a fresh nonce each time";
}

TEST_F(DataProtectionTest, KeyFileIsPrivateAndMadeOnce) {
    EXPECT_TRUE(sealing_available());
    seal_for_user("x", ENTROPY);

    struct stat info {};
    ASSERT_EQ(::stat(key_file().c_str(), &info), 0);
    // The mask includes the setuid, setgid and sticky bits, so those must be clear as well.
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_EQ(info.st_size, 32);
    ASSERT_EQ(::stat(key_file().parent_path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0700u);

    auto key = read_file(key_file());
    // A second seal has to reuse the key; a new one would make everything sealed before
    // unreadable.
    seal_for_user("y", ENTROPY);
    EXPECT_EQ(read_file(key_file()), key);
    std::vector<fs::path> entries;
    for (const auto& entry : fs::directory_iterator(key_file().parent_path())) entries.push_back(entry.path());
    EXPECT_EQ(entries, std::vector<fs::path>{key_file()}) << "no temporary file left beside the key";
}

TEST_F(DataProtectionTest, AnotherKeyDoesNotUnseal) {
    auto blob = seal_for_user("secret", ENTROPY);
    // Hides the fixture's value until the end of the test, so the key that sealed the blob is out
    // of reach.
    ScopedEnv other("XDG_CONFIG_HOME", (tmp_.path() / "other").c_str());

    // Two different failures are checked: here there is no key at all, and after the next seal
    // there is one, but the wrong one.
    EXPECT_EQ(unseal_for_user(blob, ENTROPY), std::nullopt);
    EXPECT_FALSE(fs::exists(tmp_ / "other")) << "unsealing never makes a key";
    seal_for_user("makes the other key", ENTROPY);
    EXPECT_EQ(unseal_for_user(blob, ENTROPY), std::nullopt);
}

TEST_F(DataProtectionTest, AnotherEntropyDoesNotUnseal) {
    auto blob = seal_for_user("secret", ENTROPY);
    EXPECT_EQ(unseal_for_user(blob, "Another.Entropy.Value!"), std::nullopt);
    // Empty entropy is a value like any other: it neither opens a blob sealed with ENTROPY nor,
    // the other way round, seals one that ENTROPY opens.
    EXPECT_EQ(unseal_for_user(blob, ""), std::nullopt);
    EXPECT_EQ(unseal_for_user(seal_for_user("secret", ""), ENTROPY), std::nullopt);
}

TEST_F(DataProtectionTest, TamperedBlobDoesNotUnseal) {
    const auto blob = seal_for_user("secret value", ENTROPY);
    struct Damage {
        const char* name;
        std::string bytes;
    };
    auto flipped = [&](std::size_t at) {
        auto copy = blob;
        // Flipping one bit guarantees a changed byte, whatever random value was there.
        copy[at] = static_cast<char>(copy[at] ^ 0x01);
        return copy;
    };
    // The 12-byte text gives a blob of 41 bytes, so the flips hit offsets 0, 5, 15 and 40. The
    // 29-byte cut is as long as a sealed empty text, so its length alone can't give it away.
    const std::vector<Damage> damages = {
        {"version byte", flipped(0)},
        {"nonce", flipped(5)},
        {"ciphertext", flipped(15)},
        {"tag", flipped(blob.size() - 1)},
        {"truncated", blob.substr(0, blob.size() - 1)},
        {"extended", blob + "x"},
        {"header only", blob.substr(0, 29)},
        {"empty", ""},
        {"plain text", "secret value"},
    };
    for (const auto& damage : damages) {
        EXPECT_EQ(unseal_for_user(damage.bytes, ENTROPY), std::nullopt) << damage.name;
    }
}

// A key that is damaged, or that others could read or swap, is refused with a clear error and
// left where it is: replacing it would orphan what it sealed.
TEST_F(DataProtectionTest, UnfitKeyFileIsReportedAndKept) {
    // Has the right length, so in the cases that use it only the access, the owner or the kind of
    // file is wrong.
    const std::string key(32, 'k');
    const fs::path elsewhere = tmp_ / "elsewhere.key";
    write_file(elsewhere, key);
    // The link's target is itself a private, well-sized key, which leaves the link as the sole
    // reason to refuse.
    fs::permissions(elsewhere, fs::perms::owner_read | fs::perms::owner_write);
    const struct {
        const char* name;
        // Runs with the key's directory in place and no key file in it.
        std::function<void()> make;
        const char* message;  // part of the error's text
    } cases[] = {
        {"too short", [&] { write_file(key_file(), "too short"); fs::permissions(key_file(), fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace); }, "damaged"},
        {"readable by others", [&] { write_file(key_file(), key); fs::permissions(key_file(), fs::perms::others_read, fs::perm_options::add); },
         "доступен другим пользователям"},
        {"writable by the group", [&] { write_file(key_file(), key); fs::permissions(key_file(), fs::perms::group_write, fs::perm_options::add); },
         "доступен другим пользователям"},
        {"a link to a private key", [&] { fs::create_symlink(elsewhere, key_file()); }, "является ссылкой"},
        {"a directory", [&] { fs::create_directory(key_file()); }, "не является обычным файлом"},
        {"another user's", [&] {
             write_file(key_file(), key);
             // The mode is made private before the owner changes, so that the owner is what gets
             // reported.
             fs::permissions(key_file(), fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
             if (::geteuid() == 0 && ::chown(key_file().c_str(), 65534, 65534) != 0) FAIL() << "chown";
         }, "принадлежит другому пользователю"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Leaves out one case with `continue`, as GTEST_SKIP would end the whole test, including
        // the check after the loop.
        if (std::string_view(c.name) == "another user's" && ::geteuid() != 0) {
            std::cout << "[ SKIPPED ] another user's key file: only root can give a file away\n";
            continue;
        }
        fs::create_directories(key_file().parent_path());
        c.make();
        // This test follows links, so the link case compares the target's content; a directory
        // counts as empty text.
        const std::string before = fs::is_regular_file(key_file()) ? read_file(key_file()) : "";
        try {
            seal_for_user("x", ENTROPY);
            ADD_FAILURE() << "sealed";
        } catch (const DataProtectionError& error) {
            EXPECT_THAT(error.what(), ::testing::HasSubstr(c.message));
            // The path is in the message so that the user can find the file.
            EXPECT_THAT(error.what(), ::testing::HasSubstr(key_file().string()));
        }
        // Forty bytes are more than the 29 of overhead, so the blob isn't refused for being too
        // short. With an unfit key, unsealing returns nothing instead of throwing.
        EXPECT_EQ(unseal_for_user(std::string(40, 'b'), ENTROPY), std::nullopt);
        EXPECT_EQ(fs::is_regular_file(key_file()) ? read_file(key_file()) : "", before);
        // Removes a link itself and not its target, and a directory as well, so the next case
        // starts without a key.
        fs::remove_all(key_file());
    }
    EXPECT_EQ(read_file(elsewhere), key);
}

TEST_F(DataProtectionTest, RelativeConfigHomeFallsBackToTheHomeDirectory) {
    // The XDG rules call for an absolute path here and have a relative one ignored, which leaves
    // .config under HOME.
    ScopedEnv relative("XDG_CONFIG_HOME", "relative/config");
    ScopedEnv home("HOME", (tmp_.path() / "home").c_str());

    auto blob = seal_for_user("x", ENTROPY);

    EXPECT_TRUE(fs::exists(tmp_ / "home" / ".config" / "bexlor" / "data-protection.key"));
    EXPECT_EQ(unseal_for_user(blob, ENTROPY), "x");
}

TEST_F(DataProtectionTest, ProcessesStartingTogetherShareOneKey) {
    constexpr int CHILDREN = 4;
    std::vector<pid_t> children;
    for (int i = 0; i < CHILDREN; ++i) {
        // No key exists yet, so the children may all try to create it at the same moment.
        pid_t child = ::fork();
        if (child == 0) {
            // Stays 1 if sealing or writing throws, which the parent then sees as the exit status.
            int status = 1;
            try {
                write_file(tmp_ / ("blob" + std::to_string(i)), seal_for_user("child " + std::to_string(i), ENTROPY));
                status = 0;
            } catch (...) {
            }
            ::_exit(status);
        }
        children.push_back(child);
    }
    // All children must have ended before their blobs are read.
    for (pid_t child : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    for (int i = 0; i < CHILDREN; ++i) {
        // The parent opens each blob with the one key left on disk. A child that had sealed with
        // its own key after losing the race would show up here.
        EXPECT_EQ(unseal_for_user(read_file(tmp_ / ("blob" + std::to_string(i))), ENTROPY), "child " + std::to_string(i));
    }
}

TEST(Keychain, IsUnavailableRatherThanEmptyWithoutOne) {
    std::string secret = "untouched";
    EXPECT_FALSE(keychain::available());
    EXPECT_EQ(keychain::set("service", "account", "secret"), keychain::Status::Unavailable);
    // The output stays untouched, and the status differs from a missing entry, so a caller can't
    // take "no keychain" for "no secret stored".
    EXPECT_EQ(keychain::get("service", "account", secret), keychain::Status::Unavailable);
    EXPECT_EQ(secret, "untouched");
    EXPECT_EQ(keychain::remove("service", "account"), keychain::Status::Unavailable);
}

}  // namespace
}  // namespace bexlor::platform
