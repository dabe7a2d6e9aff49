/*
 * Checks the one-time copy of the old data folder beside the program into the data root. Each test
 * builds a source and sometimes a destination, runs the migration, and compares the returned
 * report, the files on disk and the captured log lines. A marker file records that the work is
 * finished: conflicts still allow it, but a file that failed does not, so the next start tries
 * again. One test needs file permissions to apply, so it may run the migration in a child process
 * without root rights.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/app_logging.h"
#include "core/app_paths.h"
#include "platform/unique_fd.h"
#include "test_support.h"

namespace bexlor::app {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::ScopedEnv;
using test::TempDir;
using test::write_file;

/// Keeps each record as "LEVEL message", with "+failure" when one is attached.
class CaptureHandler final : public LogHandler {
public:
    // Grows with each record until take_log() empties it.
    std::vector<std::string> lines;

protected:
    void write_record(const LogRecord& record) override {
        auto line = std::string(level_name(record.level)) + " " + format_message(record.message, record.args);
        if (record.failure) line += " +failure";
        lines.push_back(line);
    }
};

// The source folder is created for each test, but the data root is not, so the migration has to
// create it and a test can check that it stayed absent.
class LegacyMigrationTest : public ::testing::Test {
protected:
    LegacyMigrationTest() {
        // The lowest level used here is let through, so an empty log means that not even a debug
        // record was written.
        logger_.set_level(LogLevel::Debug);
        logger_.add_handler(capture_);
        fs::create_directories(legacy_);
    }

    MigrationReport migrate() { return migrate_legacy_data(legacy_, root_, &logger_); }
    fs::path marker() const { return root_ / ".migration" / "legacy-data-v1.json"; }
    // Hands over the lines and leaves an empty list, so a later check sees only what was logged
    // after this call.
    std::vector<std::string> take_log() { return std::exchange(capture_->lines, {}); }

    /// Temporary copies left anywhere under the data root.
    std::vector<fs::path> leftovers() const {
        std::vector<fs::path> found;
        for (const auto& entry : fs::recursive_directory_iterator(root_)) {
            auto name = entry.path().filename().string();
            // The marker's own folder is also called ".migration", so only regular files count as
            // forgotten copies.
            if (entry.is_regular_file() && name.ends_with(".migration")) found.push_back(entry.path());
        }
        return found;
    }

    std::vector<fs::path> backup_stamps() const {
        std::vector<fs::path> stamps;
        // The backup folder exists only after a conflict, and iterating a missing folder would
        // throw.
        if (!fs::exists(root_ / "legacy-backups")) return stamps;
        for (const auto& entry : fs::directory_iterator(root_ / "legacy-backups")) stamps.push_back(entry.path());
        return stamps;
    }

    // The order of these members matters: the paths below are built from this folder, so it has to
    // be constructed first, and it is destroyed last.
    TempDir tmp_;
    fs::path legacy_ = tmp_ / "program" / "data";
    fs::path root_ = tmp_ / "root";
    std::shared_ptr<CaptureHandler> capture_ = std::make_shared<CaptureHandler>();
    Logger logger_{"migration-test", nullptr};
};

TEST_F(LegacyMigrationTest, EmptyLegacyDirectoryWritesAMarkerWithZeroCounts) {
    // Taken before the run as a lower bound for completed_at. Both are whole seconds, so a quick
    // run may give equal values.
    auto before = std::chrono::system_clock::now();
    auto report = migrate();

    EXPECT_EQ(report.copied + report.identical + report.conflicts, 0);
    EXPECT_TRUE(report.errors.empty());
    auto text = read_file(marker());
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '}') << "no newline after the closing brace";
    // These 14 characters fix the layout: a brace, a line break, two spaces of indent, and
    // "source" as the first key.
    EXPECT_EQ(text.substr(0, 14), "{\n  \"source\": ");

    // The ordered type keeps the keys as they stand in the file; the default type would sort them
    // and hide a change of order.
    auto json = nlohmann::ordered_json::parse(text);
    std::vector<std::string> keys;
    for (const auto& item : json.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"source", "destination", "copied", "identical", "conflicts", "errors",
                                              "already_completed", "source_missing", "migration", "completed_at"}));
    EXPECT_EQ(json["source"], legacy_.string());
    EXPECT_EQ(json["destination"], root_.string());
    EXPECT_EQ(json["copied"], 0);
    EXPECT_EQ(json["errors"], nlohmann::json::array());
    EXPECT_EQ(json["already_completed"], false);
    EXPECT_EQ(json["migration"], "legacy-data-v1");
    auto completed = json["completed_at"].get<std::int64_t>();
    EXPECT_GE(completed, std::chrono::duration_cast<std::chrono::seconds>(before.time_since_epoch()).count());
    EXPECT_EQ(take_log(), (std::vector<std::string>{
                              "INFO legacy_migration_complete copied=0 identical=0 conflicts=0 errors=0"}));
    // The temporary file used for writing the marker must not remain beside it.
    EXPECT_FALSE(fs::exists(root_ / ".migration" / "legacy-data-v1.tmp"));
}

TEST_F(LegacyMigrationTest, CopiesEveryFileWithItsTimeAndPermissions) {
    write_file(legacy_ / "profiles.json", "[{\"name\": \"Профиль\"}]");
    // Large enough that a copy which stops after one small buffer would be noticed.
    write_file(legacy_ / "profiles" / "p1" / "Default" / "Preferences", std::string(200000, 'x'));
    write_file(legacy_ / "run.sh", "#!/bin/sh\n");
    fs::permissions(legacy_ / "run.sh", fs::perms(0750), fs::perm_options::replace);
    // A time 400 days back cannot be mistaken for the moment of copying, so equality below shows
    // that the time was carried over.
    auto old_time = fs::last_write_time(legacy_ / "profiles.json") - std::chrono::hours(24 * 400);
    fs::last_write_time(legacy_ / "profiles.json", old_time);

    auto report = migrate();

    EXPECT_EQ(report.copied, 3);
    EXPECT_TRUE(report.errors.empty());
    EXPECT_EQ(read_file(root_ / "profiles.json"), "[{\"name\": \"Профиль\"}]");
    EXPECT_EQ(read_file(root_ / "profiles" / "p1" / "Default" / "Preferences"), std::string(200000, 'x'));
    EXPECT_EQ(fs::last_write_time(root_ / "profiles.json"), old_time);
    EXPECT_EQ(fs::status(root_ / "run.sh").permissions(), fs::perms(0750));
    EXPECT_TRUE(fs::exists(marker()));
    EXPECT_TRUE(leftovers().empty());
    EXPECT_TRUE(backup_stamps().empty()) << "the backup folder is made only for a conflict";
    EXPECT_EQ(read_file(legacy_ / "profiles.json"), "[{\"name\": \"Профиль\"}]") << "the source is never changed";
}

// The marker alone decides. After a clean run the source is not compared again, so a file that
// appears there later is left where it is.
TEST_F(LegacyMigrationTest, SecondStartAfterACleanRunCopiesNothing) {
    write_file(legacy_ / "a.txt", "a");
    ASSERT_EQ(migrate().copied, 1);
    // Drops the first run's lines so that the last check covers only the second run.
    take_log();
    write_file(legacy_ / "new.txt", "arrived later");

    auto report = migrate();

    EXPECT_TRUE(report.already_completed);
    EXPECT_EQ(report.copied, 0);
    EXPECT_FALSE(fs::exists(root_ / "new.txt"));
    EXPECT_TRUE(take_log().empty());
}

TEST_F(LegacyMigrationTest, IdenticalFileIsCountedAndNotRewritten) {
    write_file(legacy_ / "proxies.json", "[]");
    write_file(root_ / "proxies.json", "[]");
    // Set two days back so that a rewrite would show as a newer time, even though the content
    // would be the same.
    auto old_time = fs::last_write_time(root_ / "proxies.json") - std::chrono::hours(48);
    fs::last_write_time(root_ / "proxies.json", old_time);

    auto report = migrate();

    EXPECT_EQ(report.identical, 1);
    EXPECT_EQ(report.copied, 0);
    EXPECT_EQ(fs::last_write_time(root_ / "proxies.json"), old_time);
}

TEST_F(LegacyMigrationTest, ConflictsGoToOneBackupFolderAndLeaveTheDestinationAlone) {
    // Covers three sorts of conflict: equal length with different content, which a size check
    // alone would miss; different length; and a folder standing where the file should go.
    write_file(legacy_ / "profiles.json", "[1]");
    write_file(root_ / "profiles.json", "[2]");
    write_file(legacy_ / "deep" / "x.json", "legacy, longer");
    write_file(root_ / "deep" / "x.json", "current");
    write_file(legacy_ / "occupied", "legacy file");
    fs::create_directories(root_ / "occupied" / "inner");

    auto report = migrate();

    EXPECT_EQ(report.conflicts, 3);
    EXPECT_TRUE(report.errors.empty());
    EXPECT_EQ(read_file(root_ / "profiles.json"), "[2]");
    EXPECT_EQ(read_file(root_ / "deep" / "x.json"), "current");
    EXPECT_TRUE(fs::is_directory(root_ / "occupied" / "inner"));

    auto stamps = backup_stamps();
    // Stops the test here if the folder is missing, because the lines below index the first
    // element. A single folder holds the conflicts of the whole run.
    ASSERT_EQ(stamps.size(), 1u);
    EXPECT_TRUE(std::regex_match(stamps[0].filename().string(), std::regex("[0-9]{8}-[0-9]{6}")))
        << stamps[0];
    EXPECT_EQ(read_file(stamps[0] / "profiles.json"), "[1]");
    EXPECT_EQ(read_file(stamps[0] / "deep" / "x.json"), "legacy, longer");
    EXPECT_EQ(read_file(stamps[0] / "occupied"), "legacy file");
    // A conflict counts as settled once the old file is in the backup folder, so the migration is
    // complete and will not run again.
    EXPECT_TRUE(fs::exists(marker()));
    EXPECT_TRUE(leftovers().empty());
    // The list is compared in order, so files have to be handled by sorted path and not in the
    // order the directory yields them.
    EXPECT_EQ(take_log(), (std::vector<std::string>{
                              "WARNING legacy_migration_conflict relative_path=deep/x.json",
                              "WARNING legacy_migration_conflict relative_path=occupied",
                              "WARNING legacy_migration_conflict relative_path=profiles.json",
                              "INFO legacy_migration_complete copied=0 identical=0 conflicts=3 errors=0"}));
}

// The source holds a link to a file, a link to a folder and a dangling one. Following any of them
// could bring in data from outside the old folder, so only real.txt is copied, and the skipped
// links are not counted as errors.
TEST_F(LegacyMigrationTest, SymbolicLinksAreNeitherCopiedNorFollowed) {
    write_file(tmp_ / "outside" / "secret.txt", "outside");
    write_file(legacy_ / "real.txt", "real");
    fs::create_symlink(tmp_ / "outside" / "secret.txt", legacy_ / "file-link");
    fs::create_directory_symlink(tmp_ / "outside", legacy_ / "dir-link");
    fs::create_symlink(tmp_ / "nowhere", legacy_ / "dangling");

    auto report = migrate();

    EXPECT_EQ(report.copied, 1);
    EXPECT_TRUE(report.errors.empty());
    // The status is read from the link itself. A plain exists() follows links and would call a
    // copied dangling link absent.
    EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / "file-link")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / "dir-link")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / "dangling")));
}

// A plain existence check says that nothing is at the destination, since the link's target is
// missing. A copy relying on that could create elsewhere.txt through the link, so the link itself
// has to count as an occupied place.
TEST_F(LegacyMigrationTest, DanglingLinkAtTheDestinationIsAConflictNotAWriteThroughTheLink) {
    write_file(legacy_ / "a.txt", "legacy");
    fs::create_directories(root_);
    fs::create_symlink(tmp_ / "elsewhere.txt", root_ / "a.txt");

    auto report = migrate();

    EXPECT_EQ(report.conflicts, 1);
    EXPECT_FALSE(fs::exists(tmp_ / "elsewhere.txt"));
    EXPECT_TRUE(fs::is_symlink(root_ / "a.txt"));
}

TEST_F(LegacyMigrationTest, AFailedFileLeavesNoMarkerAndTheNextRunCopiesOnlyWhatIsMissing) {
    write_file(legacy_ / "a.txt", "a");
    write_file(legacy_ / "b" / "c.txt", "c");
    write_file(legacy_ / "d.txt", "d");
    // Blocks the folder that b/c.txt needs. The failure stays with that one file: a.txt before it
    // and d.txt after it are still copied.
    write_file(root_ / "b", "a file where the folder should go");

    auto report = migrate();

    EXPECT_EQ(report.copied, 2);
    ASSERT_EQ(report.errors.size(), 1u);
    // Searching backwards from position 0 tests only whether the text starts with this prefix. The
    // reason after it comes from the system, so the next line checks merely that there is one.
    EXPECT_EQ(report.errors[0].rfind("b/c.txt: ", 0), 0u) << report.errors[0];
    EXPECT_GT(report.errors[0].size(), std::string("b/c.txt: ").size());
    EXPECT_FALSE(fs::exists(marker()));
    EXPECT_TRUE(leftovers().empty());
    EXPECT_EQ(take_log(), (std::vector<std::string>{
                              "ERROR legacy_migration_file_failed relative_path=b/c.txt +failure",
                              "INFO legacy_migration_complete copied=2 identical=0 conflicts=0 errors=1"}));

    // With the obstacle gone and no marker written, the second run goes through all three files
    // again: two are now identical and only the failed one is copied.
    fs::remove(root_ / "b");
    auto retry = migrate();

    EXPECT_EQ(retry.copied, 1);
    EXPECT_EQ(retry.identical, 2);
    EXPECT_TRUE(retry.errors.empty());
    EXPECT_EQ(read_file(root_ / "b" / "c.txt"), "c");
    EXPECT_TRUE(fs::exists(marker()));
}

/// Runs the migration as an ordinary user, where file permissions apply (root would read
/// anything). Returns "copied errors" followed by one line per error entry.
std::string migrate_without_privileges(const fs::path& source, const fs::path& destination) {
    auto describe = [](const MigrationReport& report) {
        std::string text = std::to_string(report.copied) + " " + std::to_string(report.errors.size()) + "\n";
        for (const auto& error : report.errors) text += error + "\n";
        return text;
    };
    // File permissions already apply to an ordinary user, so no child process is needed.
    if (::geteuid() != 0) return describe(migrate_legacy_data(source, destination, nullptr));

    // Giving up root cannot be undone within a process, so a child does it and sends its result
    // back through this pipe.
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return "pipe failed";
    platform::UniqueFd reader(pipe_fds[0]);
    platform::UniqueFd writer(pipe_fds[1]);
    pid_t child = ::fork();
    if (child < 0) return "fork failed";
    // The child has to end with _exit and never return into the test, or it would go on running
    // the remaining tests and clean up folders the parent still uses.
    if (child == 0) {
        reader.close();
        // Stays 1 if the rights cannot be dropped, so the migration is never run as root by
        // mistake.
        int status = 1;
        // The group is changed first, because after setuid the process no longer has the right to
        // change it.
        if (::setgid(65534) == 0 && ::setuid(65534) == 0) {
            try {
                auto text = describe(migrate_legacy_data(source, destination, nullptr));
                // A partial write counts as a failure, so the parent does not compare a shortened
                // text.
                status = ::write(writer.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 0 : 1;
            } catch (...) {
                status = 2;
            }
        }
        ::_exit(status);
    }
    // The parent has to close its own writing end, or the read loop below would never see the end
    // of the data.
    writer.close();
    std::string text;
    char buffer[512];
    // Reads until the child closes the pipe, and only then waits for it. Waiting first could block
    // forever if the child were stuck on a full pipe.
    for (ssize_t got; (got = ::read(reader.get(), buffer, sizeof buffer)) > 0;) text.append(buffer, got);
    reader.close();
    int status = 0;
    ::waitpid(child, &status, 0);
    // A signal or a non-zero status becomes a fixed text that cannot equal the expected result, so
    // the test fails instead of judging partial output.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child failed";
    return text;
}

TEST_F(LegacyMigrationTest, UnreadableFilesAndFoldersAreErrorsNotSilentlySkipped) {
    write_file(legacy_ / "a.txt", "a");
    write_file(legacy_ / "secret.txt", "s");
    write_file(legacy_ / "locked" / "inside.txt", "i");
    // Permissions are removed only after the files are written, since an ordinary user could not
    // create anything inside a locked folder.
    fs::permissions(legacy_ / "secret.txt", fs::perms::none, fs::perm_options::replace);
    fs::permissions(legacy_ / "locked", fs::perms::none, fs::perm_options::replace);
    // The unprivileged run must be able to reach the source and create the data root.
    for (const auto& dir : {tmp_.path(), tmp_ / "program", legacy_}) {
        fs::permissions(dir, fs::perms::all, fs::perm_options::replace);
    }
    // Opened explicitly so that the one file expected to succeed is readable whatever umask was in
    // force when it was written.
    fs::permissions(legacy_ / "a.txt", fs::perms::all, fs::perm_options::replace);

    auto result = migrate_without_privileges(legacy_, root_);

    // One file copied and two errors, in path order. The locked folder is a single entry under its
    // own name, because the files inside it cannot be listed.
    EXPECT_EQ(result, "1 2\nlocked: Permission denied\nsecret.txt: Permission denied\n");
    EXPECT_EQ(read_file(root_ / "a.txt"), "a");
    EXPECT_FALSE(fs::exists(marker()));
    EXPECT_TRUE(leftovers().empty());
}

// Without a source there is nothing to finish, so neither the data root nor a marker is created,
// and the report says so instead of claiming completion.
TEST_F(LegacyMigrationTest, MissingSourceChangesNothing) {
    fs::remove_all(legacy_);

    auto report = migrate();

    EXPECT_TRUE(report.source_missing);
    EXPECT_FALSE(report.already_completed);
    EXPECT_FALSE(fs::exists(root_));
    EXPECT_TRUE(take_log().empty());
}

// The two paths differ as text but lead to the same directory through a link, so comparing strings
// would not be enough. Without this check the program would treat its own live data as old data
// and put a marker into it.
TEST_F(LegacyMigrationTest, SourceAndDestinationTheSameDirectoryDoNothing) {
    write_file(legacy_ / "a.txt", "a");
    fs::create_directory_symlink(legacy_, tmp_ / "alias");

    auto report = migrate_legacy_data(legacy_, tmp_ / "alias", &logger_);

    EXPECT_TRUE(report.already_completed);
    EXPECT_EQ(report.copied, 0);
    EXPECT_FALSE(fs::exists(legacy_ / ".migration"));
    EXPECT_TRUE(take_log().empty());
}

// The parent of the root is a regular file. Unlike a single file that fails, which goes into the
// report, a root that cannot be made leaves nowhere to copy to and throws.
TEST_F(LegacyMigrationTest, ADataRootThatCannotBeCreatedFailsTheRun) {
    write_file(legacy_ / "a.txt", "a");
    write_file(tmp_ / "blocker", "");
    EXPECT_THROW(migrate_legacy_data(legacy_, tmp_ / "blocker" / "root", &logger_), fs::filesystem_error);
}

TEST(LegacyMigrationDefaults, UseTheDataBesideTheProgramAndTheDataRoot) {
    // The checks below rely on this folder being absent, and a real one must not be migrated by a
    // test.
    if (fs::exists(legacy_data_dir())) GTEST_SKIP() << "a data folder sits beside the test binary";

    {
        // Makes source and destination the same path although neither exists. The report says
        // completed, so this check comes before the one for a missing source. The inner scope
        // restores the variable before the second case sets it again.
        ScopedEnv data_env(DATA_DIR_ENV, legacy_data_dir().c_str());
        auto report = migrate_legacy_data(nullptr);
        EXPECT_TRUE(report.already_completed);
        EXPECT_FALSE(fs::exists(legacy_data_dir())) << "nothing may be created beside the program";
    }

    TempDir tmp;
    ScopedEnv data_env(DATA_DIR_ENV, tmp.path().c_str());
    auto report = migrate_legacy_data(nullptr);
    EXPECT_TRUE(report.source_missing);
    EXPECT_EQ(report.source, legacy_data_dir().string());
    EXPECT_EQ(report.destination, user_data_dir().string());
}

}  // namespace
}  // namespace bexlor::app
