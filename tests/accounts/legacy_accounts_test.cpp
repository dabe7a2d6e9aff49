// Which folder an account's local data live in when an earlier version filed them.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "accounts/remote_api.h"
#include "platform/sqlite_handles.h"
#include "test_support.h"

namespace bexlor::accounts {
namespace {

const std::string LEGACY_ID = "0123456789abcdef0123456789abcdef";

// A failed ASSERT returns from this helper only. The test is marked as failed, but the caller goes
// on to its next statement.
void exec(sqlite3* db, const std::string& sql) {
    char* error = nullptr;
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
}

platform::SqliteConnection open_database(const std::filesystem::path& path) {
    sqlite3* db = nullptr;
    const int rc = sqlite3_open(path.c_str(), &db);
    // The handle gets its owner before rc is checked, because sqlite3_open usually hands out a
    // handle even when it fails.
    platform::SqliteConnection owned(db);
    EXPECT_EQ(rc, SQLITE_OK);
    return owned;
}

void make_legacy_database(const std::filesystem::path& path, const std::vector<std::string>& inserts) {
    const auto db = open_database(path);
    exec(db.get(), "CREATE TABLE accounts (id TEXT PRIMARY KEY, login TEXT NOT NULL, login_key TEXT NOT NULL UNIQUE, "
             "password_hash TEXT, created_at INTEGER)");
    for (const auto& insert : inserts) {
        exec(db.get(), insert);
    }
}

class StorageAccountTest : public ::testing::Test {
protected:
    // Each call builds a new store, so no answer can come from what an earlier lookup left in
    // memory. own_id is the expected answer whenever no usable legacy row matches.
    std::string storage_for(const std::string& login, const std::string& own_id = "own-id") {
        RemoteAccountStore client("http://127.0.0.1:9", {.token_root = dir_ / "credentials", .legacy_database = db_});
        return client.storage_account_id(Account{own_id, login, 1700000000, "active"});
    }

    bexlor::test::TempDir dir_;
    // Initialised from dir_, so it must stay declared after it. Only the path is set here, and
    // each test decides what, if anything, exists there.
    std::filesystem::path db_ = dir_ / "accounts.sqlite3";
};

TEST_F(StorageAccountTest, LegacyLoginUnderAnotherCaseKeepsItsOldId) {
    // The lookup goes by login_key, the folded form: "STRASSE" and "  straße " both become
    // "strasse" and find the first row. The other two rows match their logins as well, but carry
    // ids that cannot serve as a folder name.
    make_legacy_database(db_, {"INSERT INTO accounts VALUES ('" + LEGACY_ID + "', 'Straße', 'strasse', 'x', 1)",
                               "INSERT INTO accounts VALUES ('', 'empty', 'empty', 'x', 1)",
                               "INSERT INTO accounts VALUES ('../../escape', 'evil', 'evil', 'x', 1)"});
    const std::string before = bexlor::test::read_file(db_);

    EXPECT_EQ(storage_for("STRASSE"), LEGACY_ID);
    EXPECT_EQ(storage_for("  straße "), LEGACY_ID);
    EXPECT_EQ(storage_for("someone"), "own-id");
    EXPECT_EQ(storage_for("empty"), "own-id");
    EXPECT_EQ(storage_for("Evil"), "own-id");  // an id that is no plain folder name is not used
    EXPECT_EQ(storage_for("ab"), "own-id");    // rejected by the login rules

    // Quotes and SQL never change the query, and the file is only read.
    for (const std::string login : {"x' OR '1'='1", "a'; DROP TABLE accounts;--", "strasse' --", "\"strasse\""}) {
        // These inputs contain quotes or spaces, which the login rules refuse, so the fallback id
        // comes back even where "strasse" is part of the text.
        EXPECT_EQ(storage_for(login), "own-id") << login;
    }
    // Repeating the good lookup shows that the table survived the inputs above.
    EXPECT_EQ(storage_for("strasse"), LEGACY_ID);
    EXPECT_EQ(bexlor::test::read_file(db_), before);
}

TEST_F(StorageAccountTest, UnusableDatabasesGiveTheOwnId) {
    EXPECT_EQ(storage_for("strasse"), "own-id");  // no file at all

    bexlor::test::write_file(db_, "this is not a database, just text\n");
    // SQLite reads the header lazily, so a text file may open without error and fail only at the
    // first query. Both points of failure have to end in the fallback.
    EXPECT_EQ(storage_for("strasse"), "own-id");

    std::filesystem::remove(db_);
    // A valid database without the accounts table. The temporary connection lives until the end of
    // the full expression, so the raw handle stays valid during exec.
    exec(open_database(db_).get(), "CREATE TABLE other (id TEXT)");
    EXPECT_EQ(storage_for("strasse"), "own-id");

    std::filesystem::remove(db_);
    std::filesystem::create_directory(db_);
    EXPECT_EQ(storage_for("strasse"), "own-id");
}

}  // namespace
}  // namespace bexlor::accounts
