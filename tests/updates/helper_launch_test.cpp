/*
 * Exercises launch_updater_helper against a real temporary directory tree, with a shell script in
 * the helper's place. The fixture lays out a program directory and an installer that matches its
 * manifest; the call then either returns or throws an UpdateError, which launch_failure turns into
 * a code. The success test reads back what the script recorded about its arguments and open files.
 * The refusal test damages one precondition at a time and checks which files were left behind.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"
#include "platform/unique_fd.h"
#include "update_site.h"
#include "updates/updater.h"
#include "wait_until.h"

namespace bexlor::updates {
namespace {

namespace fs = std::filesystem;
using testing::installer_bytes;
using testing::manifest_json;

// Stands in for the helper: records its argument vector and the files it holds open.
constexpr const char* STAND_IN_HELPER = R"(#!/bin/sh
record="$(dirname "$0")/helper-record"
for arg in "$0" "$@"; do printf '%s\n' "$arg"; done > "$record.args.tmp"
ls -l /proc/$$/fd/ > "$record.fds"
mv "$record.args.tmp" "$record.args"
)";

// std::getline drops the newline and adds no entry for a final one, so "a\nb\n" gives two lines
// and empty text gives none.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Waits (bounded) for the stand-in helper to leave its record.
std::optional<std::string> wait_for_file(const fs::path& path) {
    // A timeout becomes nullopt, so the calling test can assert on it instead of reading a file
    // that never came.
    if (!test::wait_until([&] { return fs::exists(path); }, std::chrono::seconds(10))) return std::nullopt;
    return test::read_file(path);
}

class LaunchUpdaterHelper : public ::testing::Test {
protected:
    LaunchUpdaterHelper() { arrange(); }

    // A program directory with the helper and the application, and a verified installer.
    void arrange() {
        // The refusal test calls arrange again for each case, so both trees are wiped first;
        // remove_all accepts paths that do not exist yet.
        fs::remove_all(program_);
        fs::remove_all(updates_);
        fs::create_directories(program_);
        test::write_file(program_ / "TovaneUpdater.exe", STAND_IN_HELPER);
        fs::permissions(program_ / "TovaneUpdater.exe", fs::perms::owner_all);
        // Two days old, so a copy stamped with the current time can be told from one that kept the
        // helper's own timestamp.
        fs::last_write_time(program_ / "TovaneUpdater.exe",
                            fs::file_time_type::clock::now() - std::chrono::hours(48));
        test::write_file(program_ / "Bexlor.exe", "application");
        fs::create_directories(version_dir_);
        test::write_file(installer_, bytes_);
    }

    // Gives nullopt when the launch returns normally; an exception other than UpdateError passes
    // through and fails the test.
    std::optional<UpdateErrorCode> launch_failure() {
        try {
            launch_updater_helper(installer_, manifest_, 4242, updates_, program_);
        } catch (const UpdateError& error) {
            return error.code();
        }
        return std::nullopt;
    }

    test::TempDir dir_;
    fs::path program_ = dir_ / "program";
    fs::path updates_ = dir_ / "updates";
    std::string bytes_ = installer_bytes(100000);
    // Members are initialised in declaration order, so bytes_ has to stay above the manifest that
    // is built from it.
    UpdateManifest manifest_ = parse_manifest(manifest_json("1.2.3", bytes_));
    fs::path installer_ = updates_ / "1.2.3" / "TovaneSetup-1.2.3.exe";
    fs::path version_dir_ = updates_ / "1.2.3";
};

TEST_F(LaunchUpdaterHelper, StartsAVerifiedCopyOfTheHelperWithTheInstallersDetails) {
    // A stale temporary copy from an earlier attempt must not get in the way.
    test::write_file(version_dir_ / "TovaneUpdater.tmp", "stale");
    // A descriptor the helper must not inherit.
    platform::UniqueFd held(::open((dir_ / "held-open").c_str(), O_WRONLY | O_CREAT, 0600));
    ASSERT_GE(held.get(), 0);

    EXPECT_EQ(launch_failure(), std::nullopt);
    // The script renames its argument list into place as its last step, so once this file exists
    // the descriptor list is complete as well.
    const auto args = wait_for_file(version_dir_ / "helper-record.args");
    // Kept open until the record exists, so the descriptor was open during both the launch and the
    // listing.
    held.close();
    ASSERT_TRUE(args.has_value());

    const fs::path copy = fs::canonical(version_dir_ / "TovaneUpdater.exe");
    EXPECT_EQ(lines_of(*args), (std::vector<std::string>{
                                   copy.string(), "--pid", "4242", "--installer", fs::canonical(installer_).string(),
                                   "--sha256", manifest_.sha256, "--size", "100000", "--app",
                                   fs::canonical(program_ / "Bexlor.exe").string()}));
    EXPECT_EQ(test::read_file(copy), STAND_IN_HELPER);
    EXPECT_EQ(fs::last_write_time(copy), fs::last_write_time(program_ / "TovaneUpdater.exe"));
    EXPECT_FALSE(fs::exists(version_dir_ / "TovaneUpdater.tmp"));
    const auto fds = wait_for_file(version_dir_ / "helper-record.fds");
    ASSERT_TRUE(fds.has_value());
    // ls -l prints the target of each descriptor link, so an inherited one would show this file
    // name.
    EXPECT_EQ(fds->find("held-open"), std::string::npos) << *fds;
}

TEST_F(LaunchUpdaterHelper, RefusesToHandOverAnythingUnverifiedOrIncomplete) {
    struct Case {
        const char* name;
        std::function<void()> change;
        UpdateErrorCode expected;
        // True only where the copy is made before the launch fails, as when the helper lacks
        // execute permission.
        bool helper_copied = false;
    };
    // The changed installer is made with the same length of 100000, so the digest has to give it
    // away.
    const std::vector<Case> cases{
        {"installer changed on disk", [&] { test::write_file(installer_, installer_bytes(bytes_.size(), 3)); },
         UpdateErrorCode::HashMismatch},
        {"installer missing", [&] { fs::remove(installer_); }, UpdateErrorCode::InstallFailed},
        {"application missing", [&] { fs::remove(program_ / "Bexlor.exe"); }, UpdateErrorCode::InstallFailed},
        {"helper missing", [&] { fs::remove(program_ / "TovaneUpdater.exe"); }, UpdateErrorCode::InstallFailed},
        {"helper is a directory", [&] {
             fs::remove(program_ / "TovaneUpdater.exe");
             fs::create_directory(program_ / "TovaneUpdater.exe");
         }, UpdateErrorCode::InstallFailed},
        {"helper cannot be started", [&] {
             fs::permissions(program_ / "TovaneUpdater.exe", fs::perms::owner_read | fs::perms::owner_write);
         }, UpdateErrorCode::InstallFailed, true},
    };
    for (const auto& test_case : cases) {
        SCOPED_TRACE(test_case.name);
        // Each case starts from an intact tree, so neither earlier damage nor a copied helper
        // carries over.
        arrange();
        test_case.change();
        EXPECT_EQ(launch_failure(), test_case.expected);
        EXPECT_FALSE(fs::exists(version_dir_ / "TovaneUpdater.tmp"));
        EXPECT_EQ(fs::exists(version_dir_ / "TovaneUpdater.exe"), test_case.helper_copied);
        EXPECT_FALSE(fs::exists(version_dir_ / "helper-record.args"));
    }
}

}  // namespace
}  // namespace bexlor::updates
