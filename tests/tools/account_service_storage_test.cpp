// The reference account service and the file it keeps its accounts in: a file deleted or replaced
// under it, and files it may not write.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include "account_service_fixture.h"
#include "wait_until.h"

using namespace std::chrono_literals;

namespace account_service_test {
namespace {

// Both passes share one directory, so the second begins with the file that the first one's
// restarted service left behind. Each pass registers an account, takes the file away, sees the
// next write refused and the process end, then starts again.
TEST_F(AccountServiceTest, ADatabaseFileDeletedOrReplacedRefusesTheNextWriteAndEndsTheService) {
    for (const bool replaced : {false, true}) {
        SCOPED_TRACE(replaced ? "replaced" : "deleted");
        // The logins differ by pass, since those of the first pass may still be in the file during
        // the second.
        const std::string late = replaced ? "after.replacing" : "after.deleting";
        const fs::path log = dir_ / "service.log";
        auto service = std::make_unique<ServiceProcess>(db(), std::vector<std::string>{},
                                                        bexlor::test::ServiceRun{.log = log, .command_prefix = {}});
        ASSERT_TRUE(is_success(service->register_account(late + ".before", "password-1")));
        if (replaced) {
            // The copy is renamed into place so that the path leads to a new file while the
            // service still has the old one open. Copying straight over db() would keep the same
            // file and change only its contents.
            fs::copy_file(db(), dir_ / "copy.sqlite3", fs::copy_options::overwrite_existing);
            fs::rename(dir_ / "copy.sqlite3", db());
        } else {
            // On POSIX only the name goes away: the service's open file lives on and could still
            // take writes that no later start would find.
            fs::remove(db());
        }

        // Never a success that the next start would not know of.
        EXPECT_TRUE(is_error(service->register_account(late, "password-2"), 503, "STORAGE_UNAVAILABLE"));
        std::optional<int> status;
        // The service must end by itself; nothing here asks it to stop. If the wait runs out,
        // status stays empty, which does not equal 1, so the next check fails as well.
        EXPECT_TRUE(bexlor::test::wait_until([&] { return (status = service->exit_status()).has_value(); }, 30s));
        EXPECT_EQ(status, 1);
        EXPECT_NE(bexlor::test::read_file(log).find("database_file_lost path=" + db().string()), std::string::npos)
            << bexlor::test::read_file(log);

        // Started again, it serves from the file that is there now.
        service = start();
        // The same login as in the refused request: success here also shows that the refusal left
        // no account behind in this file.
        EXPECT_TRUE(is_success(service->register_account(late, "password-2")));
        EXPECT_EQ(service->stop(), 0);
    }
}

// One account is made while everything is writable. Then the database and its -wal file take turns
// at being read-only: the start must fail and name the file, and once the file is writable the
// account must still be there.
TEST_F(AccountServiceTest, FilesItMayNotWriteAreNamedAtStartAndAFixIsEnough) {
    // Root writes any file: there the service runs as nobody, and "read-only" means another owner.
    const bool as_root = ::geteuid() == 0;
    const fs::path setpriv = bexlor::test::find_program("setpriv");
    if (as_root && setpriv.empty()) GTEST_SKIP() << "setpriv is not installed";
    constexpr uid_t NOBODY = 65534;
    const fs::path store = dir_ / "store";
    fs::create_directories(store);
    // The execute bit for others lets the other user pass through this directory to the store
    // without listing it.
    fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::others_exec);
    bexlor::test::ServiceRun run{.log = dir_ / "service.log", .command_prefix = {}};
    if (as_root) {
        // The directory itself must belong to the service's user, because the service creates
        // files next to the database, the port file among them.
        ASSERT_EQ(::chown(store.c_str(), NOBODY, NOBODY), 0);
        run.command_prefix = {setpriv.string(), "--reuid", std::to_string(NOBODY), "--regid", std::to_string(NOBODY),
                              "--clear-groups"};
    }
    const fs::path db = store / "accounts.sqlite3";
    // Appended with += to get "accounts.sqlite3-wal"; the / operator would make a path below the
    // database file.
    fs::path wal = db;
    wal += "-wal";
    // SQLite usually removes the -wal file on a clean close, so an empty one is created when it is
    // missing. As root the file goes to root with mode 0644, which the service's user can read but
    // not write; otherwise the owner loses the write bit. A failed ASSERT leaves only the lambda,
    // not the test.
    const auto make_read_only = [&](const fs::path& file) {
        if (!fs::exists(file)) bexlor::test::write_file(file, "");
        if (as_root) {
            ASSERT_EQ(::chown(file.c_str(), 0, 0), 0);
            fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                      fs::perms::others_read);
        } else {
            fs::permissions(file, fs::perms::owner_read);
        }
    };
    const auto make_writable = [&](const fs::path& file) {
        if (as_root) {
            ASSERT_EQ(::chown(file.c_str(), NOBODY, NOBODY), 0);
        }
        fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
    };
    {
        ServiceProcess first(db, {}, run);
        ASSERT_TRUE(is_success(first.register_account("kept.user", "password-1")));
        ASSERT_EQ(first.stop(), 0);
    }

    // Each pass makes its file writable again before it ends, so only one file at a time stands in
    // the way.
    for (const fs::path& file : {db, wal}) {
        SCOPED_TRACE(file.string());
        make_read_only(file);
        // The constructor throws the same type for an early exit and for a start that takes too
        // long; the log checked below tells why it failed.
        EXPECT_THROW(std::make_unique<ServiceProcess>(db, std::vector<std::string>{}, run), std::runtime_error);
        const std::string said = bexlor::test::read_file(run.log);
        // The database path is a prefix of the -wal path, but with " is read-only" right after it
        // the text matches only the file of this pass.
        EXPECT_NE(said.find("the database file " + file.string() + " is read-only"), std::string::npos) << said;
        EXPECT_NE(said.find("chown"), std::string::npos) << said;

        make_writable(file);
        ServiceProcess fixed(db, {}, run);
        EXPECT_TRUE(is_success(fixed.sign_in("kept.user", "password-1")));
        EXPECT_EQ(fixed.stop(), 0);
    }
}

}  // namespace
}  // namespace account_service_test
