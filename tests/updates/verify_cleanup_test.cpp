/*
 * Tests the last check before an installer is run and the tidying of the updates directory, both
 * on real files in a temporary directory. The first fixture lays out a valid installer with its
 * manifest, and its tests then spoil one thing at a time and compare the error code. The second
 * builds version directories of chosen ages, runs cleanup_updates and looks at what is left.
 * Symbolic links matter in both parts, because a path inside the updates directory may lead out of
 * it.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "test_support.h"
#include "update_site.h"
#include "updates/updater.h"

namespace bexlor::updates {
namespace {

namespace fs = std::filesystem;
using testing::installer_bytes;
using testing::manifest_json;

// The paths, the bytes and the manifest are initialised in the order they are declared, before the
// constructor body writes the files. dir_ and updates_ must therefore stay above the members built
// from them.
class VerifyInstaller : public ::testing::Test {
protected:
    VerifyInstaller() {
        fs::create_directories(installer_.parent_path());
        test::write_file(installer_, bytes_);
        fs::create_directories(outside_);
    }

    // Turns the outcome into a value: the code of an UpdateError, or nullopt if the installer was
    // accepted. An exception of another type is not caught here and fails the test.
    std::optional<UpdateErrorCode> verify_failure(const fs::path& path, const UpdateManifest& manifest) {
        try {
            verify_installer(path, manifest, updates_);
        } catch (const UpdateError& error) {
            return error.code();
        }
        return std::nullopt;
    }

    test::TempDir dir_;
    fs::path updates_ = dir_ / "updates";
    fs::path outside_ = dir_ / "outside";
    std::string bytes_ = installer_bytes(300000);
    UpdateManifest manifest_ = parse_manifest(manifest_json("1.2.3", bytes_));
    fs::path installer_ = updates_ / "1.2.3" / "TovaneSetup-1.2.3.exe";
};

TEST_F(VerifyInstaller, AcceptsTheInstallerInItsPlaceHoweverItIsNamed) {
    EXPECT_EQ(verify_failure(installer_, manifest_), std::nullopt);
    // The detour through ".." and the link below both end at the real installer, so the place is
    // judged after the path is resolved, not by its spelling.
    EXPECT_EQ(verify_failure(updates_ / "1.2.3" / ".." / "1.2.3" / "TovaneSetup-1.2.3.exe", manifest_), std::nullopt);
    fs::create_symlink(installer_, outside_ / "shortcut.exe");
    EXPECT_EQ(verify_failure(outside_ / "shortcut.exe", manifest_), std::nullopt);
}

// The last two cases tell the content checks apart. A file of 300001 bytes also has a different
// digest, so SizeMismatch shows that the size is reported first. Bytes from seed 5 keep the length
// at 300000, which leaves only the digest to differ.
TEST_F(VerifyInstaller, RefusesWhatIsNotTheVerifiedInstallerInItsPlace) {
    struct Case {
        const char* name;
        std::function<fs::path()> arrange;  // returns the path to verify
        UpdateErrorCode expected;
    };
    const std::vector<Case> cases{
        {"missing", [&] { fs::remove(installer_); return installer_; }, UpdateErrorCode::InstallFailed},
        {"a copy elsewhere", [&] {
             // The bytes are the right ones, so nothing but the location can cause the refusal.
             test::write_file(outside_ / "TovaneSetup-1.2.3.exe", bytes_);
             return outside_ / "TovaneSetup-1.2.3.exe";
         }, UpdateErrorCode::InstallFailed},
        {"in another version's directory", [&] {
             fs::create_directories(updates_ / "1.2.2");
             // The file name and the bytes match the manifest and the file lies under the updates
             // directory; only the version directory is wrong.
             test::write_file(updates_ / "1.2.2" / "TovaneSetup-1.2.3.exe", bytes_);
             return updates_ / "1.2.2" / "TovaneSetup-1.2.3.exe";
         }, UpdateErrorCode::InstallFailed},
        {"version directory linked out of the updates directory", [&] {
             // The path stays spelled exactly as expected, but its version directory is now a
             // link, so the file really lies outside.
             fs::remove_all(updates_ / "1.2.3");
             test::write_file(outside_ / "TovaneSetup-1.2.3.exe", bytes_);
             fs::create_directory_symlink(outside_, updates_ / "1.2.3");
             return installer_;
         }, UpdateErrorCode::InstallFailed},
        {"installer linked to a file outside", [&] {
             // Here the link is the installer itself. Its target has the right content, yet a link
             // leading out of the directory is refused, while the link leading in was accepted
             // above.
             fs::remove(installer_);
             test::write_file(outside_ / "real.exe", bytes_);
             fs::create_symlink(outside_ / "real.exe", installer_);
             return installer_;
         }, UpdateErrorCode::InstallFailed},
        {"a directory in its place", [&] {
             // The path exists and lies in the right place, but it is not a file.
             fs::remove(installer_);
             fs::create_directory(installer_);
             return installer_;
         }, UpdateErrorCode::InstallFailed},
        {"one byte longer", [&] { test::write_file(installer_, bytes_ + "!"); return installer_; },
         UpdateErrorCode::SizeMismatch},
        {"same size, other bytes", [&] { test::write_file(installer_, installer_bytes(bytes_.size(), 5)); return installer_; },
         UpdateErrorCode::HashMismatch},
    };
    for (const auto& test_case : cases) {
        SCOPED_TRACE(test_case.name);
        // Each case starts from the valid layout again. remove_all deletes a link without
        // following it, so the linked version directory of an earlier case goes without touching
        // its target, and outside_ is emptied separately.
        fs::remove_all(updates_);
        fs::remove_all(outside_);
        fs::create_directories(installer_.parent_path());
        fs::create_directories(outside_);
        test::write_file(installer_, bytes_);
        EXPECT_EQ(verify_failure(test_case.arrange(), manifest_), test_case.expected);
    }
}

// The installer on disk is untouched and valid. Only the manifest is changed after parsing, so the
// refusal shows that its fields are checked again and not taken over from the parser.
TEST_F(VerifyInstaller, ChecksTheDownloadRulesAgain) {
    UpdateManifest tampered = manifest_;
    tampered.download_url = "https://elsewhere.test/download/TovaneSetup-1.2.3.exe";
    EXPECT_EQ(verify_failure(installer_, tampered), UpdateErrorCode::ManifestInvalid);
    // Starting again from the valid manifest leaves the version as the only thing wrong.
    tampered = manifest_;
    // Joined to the updates directory, this version would lead back to that directory itself
    // instead of to a directory of its own.
    tampered.version = "1.2.3/..";
    EXPECT_EQ(verify_failure(installer_, tampered), UpdateErrorCode::ManifestInvalid);
}

// updates_ is only a path at first; add_installer creates it on demand, which lets the last test
// start without it.
class CleanupUpdates : public ::testing::Test {
protected:
    fs::path add_installer(const std::string& version, int hours_old, bool with_helper = true) {
        const fs::path dir = updates_ / version;
        fs::create_directories(dir);
        const fs::path installer = dir / ("TovaneSetup-" + version + ".exe");
        test::write_file(installer, "installer " + version);
        // Set after the content is written, since writing updates the time. Ages hours apart make
        // the order independent of how fast the files are made and how finely the file system
        // keeps time.
        fs::last_write_time(installer, fs::file_time_type::clock::now() - std::chrono::hours(hours_old));
        if (with_helper) test::write_file(dir / "TovaneUpdater.exe", "helper");
        return installer;
    }

    test::TempDir dir_;
    fs::path updates_ = dir_ / "updates";
};

TEST_F(CleanupUpdates, KeepsTheTwoNewestInstallersAndRemovesTheRest) {
    // Names sort opposite to age, so only the modification time can pick the right ones.
    add_installer("9.0.0", 30);
    const fs::path middle = add_installer("1.0.0", 20);
    const fs::path newest = add_installer("1.1.0", 10);
    // A partial download inside a directory that is kept: the file must go while the installer
    // beside it stays.
    test::write_file(updates_ / "1.1.0" / "TovaneSetup-1.2.0.exe.part", "partial");
    fs::create_directories(updates_ / "1.2.0");
    // Here the partial file is all there is, so its directory has to go too.
    test::write_file(updates_ / "1.2.0" / "TovaneSetup-1.2.0.exe.part", "partial");
    fs::create_directories(updates_ / "empty");
    // A plain file beside the version directories belongs to no version and is left alone.
    test::write_file(updates_ / "notes.txt", "kept");

    cleanup_updates(2, updates_);

    // At 30 hours this is the oldest of three and exceeds the limit of two, although 9.0.0 is the
    // highest version.
    EXPECT_FALSE(fs::exists(updates_ / "9.0.0"));
    EXPECT_TRUE(fs::exists(middle));
    EXPECT_TRUE(fs::exists(newest));
    // The helper stays with an installer that is kept and goes with one that is removed.
    EXPECT_TRUE(fs::exists(updates_ / "1.0.0" / "TovaneUpdater.exe"));
    EXPECT_TRUE(fs::exists(updates_ / "1.1.0" / "TovaneUpdater.exe"));
    EXPECT_FALSE(fs::exists(updates_ / "1.1.0" / "TovaneSetup-1.2.0.exe.part"));
    EXPECT_FALSE(fs::exists(updates_ / "1.2.0"));
    EXPECT_FALSE(fs::exists(updates_ / "empty"));
    EXPECT_TRUE(fs::exists(updates_ / "notes.txt"));
}

// 1.0.0 is the third newest, so its installer and helper are deleted one by one. The readme is
// neither, and a directory that is not empty stays.
TEST_F(CleanupUpdates, KeepsADirectoryThatStillHoldsOtherFiles) {
    add_installer("1.0.0", 30);
    test::write_file(updates_ / "1.0.0" / "readme.txt", "kept");
    add_installer("1.1.0", 20);
    add_installer("1.2.0", 10);
    cleanup_updates(2, updates_);
    EXPECT_FALSE(fs::exists(updates_ / "1.0.0" / "TovaneSetup-1.0.0.exe"));
    EXPECT_FALSE(fs::exists(updates_ / "1.0.0" / "TovaneUpdater.exe"));
    EXPECT_TRUE(fs::exists(updates_ / "1.0.0" / "readme.txt"));
}

TEST_F(CleanupUpdates, NeverDeletesThroughALinkLeadingOut) {
    const fs::path outside = dir_ / "outside";
    fs::create_directories(outside);
    // The outside files carry names that cleanup removes elsewhere. At 99 hours the installer is
    // also the oldest of three, so it would be deleted if the link 0.1.0 were followed.
    test::write_file(outside / "TovaneSetup-0.1.0.exe", "not ours");
    test::write_file(outside / "TovaneUpdater.exe", "not ours");
    test::write_file(outside / "data.part", "not ours");
    fs::last_write_time(outside / "TovaneSetup-0.1.0.exe", fs::file_time_type::clock::now() - std::chrono::hours(99));
    add_installer("1.1.0", 20);
    add_installer("1.2.0", 10);
    fs::create_directory_symlink(outside, updates_ / "0.1.0");

    cleanup_updates(2, updates_);

    EXPECT_TRUE(fs::exists(outside / "TovaneSetup-0.1.0.exe"));
    EXPECT_TRUE(fs::exists(outside / "TovaneUpdater.exe"));
    EXPECT_TRUE(fs::exists(outside / "data.part"));
}

TEST_F(CleanupUpdates, CreatesAMissingUpdatesDirectoryInTheDataRoot) {
    const test::ScopedEnv data_root("BEXLOR_DATA_DIR", dir_.path().c_str());
    // Called without arguments, so the directory comes from the data root set above. No installer
    // was added, so updates_ does not exist until this call makes it.
    cleanup_updates();
    EXPECT_TRUE(fs::is_directory(updates_));
}

}  // namespace
}  // namespace bexlor::updates
