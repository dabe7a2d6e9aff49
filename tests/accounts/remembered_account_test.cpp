// The file that names the account to reopen at the next start.
#include <chrono>
#include <csignal>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include "accounts/remembered_account.h"
#include "accounts/remote_api.h"
#include "auth_error_capture.h"
#include "fake_service.h"
#include "platform/atomic_file.h"
#include "test_support.h"

namespace bexlor::accounts {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Asks the atomic writer's own naming rule instead of repeating the pattern, so the check follows
// the rule if it changes. The folder must exist, because directory_iterator throws otherwise.
std::vector<std::string> temp_files(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        if (platform::is_temporary_name_for(dir / "last-account.json", entry.path())) {
            names.push_back(name);
        }
    }
    return names;
}

TEST(RememberedAccount, SavesTheDocumentedFileAndReadsItBack) {
    bexlor::test::TempDir dir;
    const fs::path path = dir / "session" / "last-account.json";
    // The session folder does not exist yet, so the first save has to create it. The second save
    // must replace the whole document, and its empty status has to be written as "active".
    save_remembered_account(Account{"acc1", "Иван", 1700000000, "active"}, path);
    save_remembered_account(Account{"acc2", "Мария", 1700000001, ""}, path);
    // The bytes are fixed: member order, two-space indent, Cyrillic left unescaped and a final
    // newline.
    EXPECT_EQ(bexlor::test::read_file(path),
              "{\n  \"id\": \"acc2\",\n  \"login\": \"Мария\",\n  \"created_at\": 1700000001,\n  \"status\": \"active\"\n}\n");
    EXPECT_TRUE(temp_files(dir / "session").empty());

    const auto account = load_remembered_account(path);
    ASSERT_TRUE(account);
    EXPECT_EQ(account->id, "acc2");
    EXPECT_EQ(account->login, "Мария");
    EXPECT_EQ(account->created_at, 1700000001);
    EXPECT_EQ(account->status, "active");

    clear_remembered_account(path);
    EXPECT_FALSE(fs::exists(path));
    // Clearing a file that is already gone must not throw.
    clear_remembered_account(path);
}

TEST(RememberedAccount, SaveIntoAnUnwritablePlaceFailsLoudly) {
    bexlor::test::TempDir dir;
    // A plain file takes the folder's name, so the folder cannot be created. The caller has to
    // learn of it through the exception, since the account would otherwise be silently missing at
    // the next start.
    bexlor::test::write_file(dir / "session", "a file where the folder should be");
    EXPECT_THROW(save_remembered_account(Account{"acc1", "ivan", 1, "active"}, dir / "session" / "last-account.json"),
                 fs::filesystem_error);
}

// An empty expected value means the whole file is refused. No partly filled account is ever
// expected.
struct LoadCase {
    std::string name;
    std::string content;
    std::optional<Account> expected;
};

TEST(RememberedAccount, LoadValidatesEveryMember) {
    // Text members are trimmed and numbers are accepted as text, so id 42 becomes "42". A missing
    // or empty status becomes "active". created_at must come out as a positive integer: the number
    // 12.9 is cut to 12, but the text "12.5" is refused, as are true and 1e300, which fits no
    // integer type here. A byte order mark, invalid UTF-8 or an array around the object also
    // spoils the file.
    const std::vector<LoadCase> cases = {
        {"extra_member", R"({"id":"a1","login":"ivan","created_at":5,"status":"active","password":"old"})",
         Account{"a1", "ivan", 5, "active"}},
        {"trimmed", R"({"id":" a1 ","login":"  ivan ","created_at":5,"status":" blocked "})",
         Account{"a1", "ivan", 5, "blocked"}},
        {"numbers_as_text", R"({"id":42,"login":7,"created_at":"  17 "})", Account{"42", "7", 17, "active"}},
        {"fraction_dropped", R"({"id":"a","login":"ivan","created_at":12.9,"status":""})",
         Account{"a", "ivan", 12, "active"}},
        {"created_at_zero", R"({"id":"a","login":"ivan","created_at":0})", std::nullopt},
        {"created_at_negative", R"({"id":"a","login":"ivan","created_at":-5})", std::nullopt},
        {"created_at_fraction_text", R"({"id":"a","login":"ivan","created_at":"12.5"})", std::nullopt},
        {"created_at_missing", R"({"id":"a","login":"ivan"})", std::nullopt},
        {"created_at_bool", R"({"id":"a","login":"ivan","created_at":true})", std::nullopt},
        {"created_at_huge", R"({"id":"a","login":"ivan","created_at":1e300})", std::nullopt},
        {"login_spaces", R"({"id":"a","login":"   ","created_at":5})", std::nullopt},
        {"id_missing", R"({"login":"ivan","created_at":5})", std::nullopt},
        {"id_null", R"({"id":null,"login":"ivan","created_at":5})", std::nullopt},
        {"id_object", R"({"id":{},"login":"ivan","created_at":5})", std::nullopt},
        {"array", R"([{"id":"a","login":"ivan","created_at":5}])", std::nullopt},
        {"bom", "\xEF\xBB\xBF{\"id\":\"a\",\"login\":\"ivan\",\"created_at\":5}", std::nullopt},
        {"not_utf8", "{\"id\":\"a\",\"login\":\"iv\xff\",\"created_at\":5}", std::nullopt},
        {"truncated", R"({"id":"a","login":"ivan","crea)", std::nullopt},
        {"empty", "", std::nullopt},
    };
    bexlor::test::TempDir dir;
    const fs::path path = dir / "last-account.json";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bexlor::test::write_file(path, c.content);
        const auto account = load_remembered_account(path);
        // Must be an ASSERT, because the lines below dereference c.expected and rely on both sides
        // having a value. A failure ends the whole test, so later rows are not tried.
        ASSERT_EQ(account.has_value(), c.expected.has_value());
        if (account) {
            EXPECT_EQ(account->id, c.expected->id);
            EXPECT_EQ(account->login, c.expected->login);
            EXPECT_EQ(account->created_at, c.expected->created_at);
            EXPECT_EQ(account->status, c.expected->status);
        }
    }
    // A path that cannot be read gives an empty result, just like bad content, and not an
    // exception.
    EXPECT_FALSE(load_remembered_account(dir / "missing.json"));
    EXPECT_FALSE(load_remembered_account(dir.path()));  // a directory
}

// A child process rewrites the file without pause and is killed after 20, 35, 50, 65 and 80 ms, so
// the kill lands at varying points of a save. Whatever is on disk afterwards must load as one
// complete version.
TEST(RememberedAccount, KilledSaveNeverLeavesAHalfWrittenFile) {
    bexlor::test::TempDir dir;
    const fs::path path = dir / "session" / "last-account.json";
    // Each id goes with a login of one repeated letter, so a file mixed from two saves would show
    // as a login that does not fit its id.
    const Account first{"acc1", std::string(60, 'a'), 1700000000, "active"};
    const Account second{"acc2", std::string(60, 'b'), 1700000001, "active"};
    // Saved before the first fork, so that a valid file exists even if a child dies before
    // finishing a single save.
    save_remembered_account(first, path);

    for (int round = 0; round < 5; ++round) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        // The child has to leave through _exit. A normal return would run the destructor of its
        // copy of dir and delete the folder the parent still uses, and would then carry on with
        // the tests a second time.
        if (child == 0) {
            for (int i = 0; i < 100000; ++i) {
                save_remembered_account(i % 2 == 0 ? second : first, path);
            }
            ::_exit(0);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20 + 15 * round));
        ::kill(child, SIGKILL);
        // Waiting for the child reaps it and makes sure that it has stopped writing before the
        // file is loaded.
        int status = 0;
        ::waitpid(child, &status, 0);

        const auto account = load_remembered_account(path);
        ASSERT_TRUE(account) << bexlor::test::read_file(path);
        EXPECT_TRUE(account->id == "acc1" || account->id == "acc2");
        EXPECT_EQ(account->login, std::string(60, account->id == "acc1" ? 'a' : 'b'));
    }
}

TEST(RememberedAccount, RestoreReopensOrForgetsTheAccount) {
    // Counts the calls that reach the service, so the test can show that the first two cases are
    // settled without it. Declared before the server, whose handler refers to it.
    int refreshes = 0;
    test::FakeService fake([&](httplib::Server& server) {
        server.Post("/api/v1/auth/refresh", [&](const httplib::Request& request, httplib::Response& response) {
            ++refreshes;
            // The token chooses the reply: "busy" gives a 503 without a verdict, "good" a new
            // pair, and any other value a 401 that says the token is revoked.
            const auto token = nlohmann::json::parse(request.body).at("refresh_token");
            if (token == "busy") {
                test::reply_json(response, 503, {{"code", "SERVICE_UNAVAILABLE"}, {"error", "Перегружен."}});
                return;
            }
            if (token != "good") {
                test::reply_json(response, 401, {{"code", "TOKEN_REVOKED"}});
                return;
            }
            test::reply_json(response, 200, test::ok_envelope({{"access_token", "a1"}, {"refresh_token", "r1"}}));
        });
    });
    bexlor::test::TempDir dir;
    const fs::path path = dir / "session" / "last-account.json";
    // Uses the same folder as the client's token_root, so the test can plant tokens for the client
    // and see what it leaves behind.
    const ProtectedTokenStore vault(dir / "credentials");
    RemoteAccountStore client(fake.url(), {.token_root = dir / "credentials", .legacy_database = dir / "db"});

    // An invalid file stays where it is and nothing is asked of the service.
    bexlor::test::write_file(path, R"({"id":"acc1","login":"ivan","created_at":0})");
    // A created_at of 0 fails the load, so restoring ends before the client is involved. Only a
    // file that loads correctly can later be removed by the outcome of the sign-in.
    EXPECT_FALSE(restore_remembered_account(client, path));
    EXPECT_TRUE(fs::exists(path));

    // No token in the vault: the file goes.
    save_remembered_account(Account{"acc1", "ivan", 5, "active"}, path);
    EXPECT_FALSE(restore_remembered_account(client, path));
    EXPECT_FALSE(fs::exists(path));
    // Covers both cases above: neither the invalid file nor the missing token led to a request.
    EXPECT_EQ(refreshes, 0);

    // A revoked token: the file and the token go.
    vault.save("acc1", "revoked");
    save_remembered_account(Account{"acc1", "ivan", 5, "active"}, path);
    // A revoked token is an expected end of the session, so the caller gets an empty result and no
    // exception.
    EXPECT_FALSE(restore_remembered_account(client, path));
    EXPECT_FALSE(fs::exists(path));
    EXPECT_EQ(vault.load("acc1"), "");

    // No verdict on the token: both stay for the next start, and the failure says why.
    vault.save("acc1", "busy");
    save_remembered_account(Account{"acc1", "ivan", 5, "active"}, path);
    // The 503 is raised with the service's own message instead of an empty result. If the file or
    // the token were dropped here, a short outage would sign the user out for good.
    EXPECT_EQ(test::error_of([&] { restore_remembered_account(client, path); }).message(), "Перегружен.");
    EXPECT_TRUE(fs::exists(path));
    EXPECT_EQ(vault.load("acc1"), "busy");

    // An id the vault rejects.
    save_remembered_account(Account{"---", "ivan", 5, "active"}, path);
    EXPECT_FALSE(restore_remembered_account(client, path));
    EXPECT_FALSE(fs::exists(path));

    vault.save("acc1", "good");
    save_remembered_account(Account{"acc1", "ivan", 5, "active"}, path);
    const auto account = restore_remembered_account(client, path);
    ASSERT_TRUE(account);
    EXPECT_EQ(account->login, "ivan");
    EXPECT_EQ(client.active_account_id(), "acc1");
    // The refresh spends "good" and returns "r1", which has to replace it in the vault. Keeping
    // the old token would make the next start present a spent one.
    EXPECT_EQ(vault.load("acc1"), "r1");
    EXPECT_TRUE(fs::exists(path));
}

}  // namespace
}  // namespace bexlor::accounts
