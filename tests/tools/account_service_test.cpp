// The reference account service end to end: accounts, sessions and tokens, what it keeps on
// disk, TLS and its command line.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/process.h"

#include "account_service_fixture.h"

using namespace std::chrono_literals;

namespace account_service_test {
namespace {

// One account with two sessions: the registration opens the first and the sign-in the second. Only
// the second is refreshed and logged out, so the last check can show that the first is untouched.
TEST_F(AccountServiceTest, RegisterSignInRefreshAndLogOut) {
    auto service = start();
    auto registered = service->register_account("Ivan.Petrov_77", "correct horse");
    ASSERT_TRUE(is_success(registered));
    EXPECT_EQ(registered.status, 201);
    const json& account = registered.body["data"]["account"];
    std::string id = account.value("id", "");
    EXPECT_EQ(id.size(), 32u);
    // Only lowercase hex digits pass; a dash or a capital letter would be found and fail the
    // check.
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(account.value("login", ""), "Ivan.Petrov_77");
    EXPECT_EQ(account.value("status", ""), "active");
    auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    // Seconds since the epoch, within a minute of this machine's clock. The 64-bit default also
    // sets the type the number is read as; a plain 0 would read it as int. A missing field gives 0
    // and fails.
    EXPECT_NEAR(account.value("created_at", std::int64_t{0}), now.count(), 60);
    EXPECT_FALSE(access_of(registered).empty());
    EXPECT_FALSE(refresh_of(registered).empty());

    // The login compares by its key: other letter case, full-width letters.
    auto signed_in = service->sign_in("ＩＶＡＮ.petrov_77", "correct horse");
    ASSERT_TRUE(is_success(signed_in));
    EXPECT_EQ(signed_in.body["data"]["account"].value("id", ""), id);
    // The reply shows the login as it was registered, not as it was typed at this sign-in.
    EXPECT_EQ(signed_in.body["data"]["account"].value("login", ""), "Ivan.Petrov_77");

    auto refreshed = service->refresh(refresh_of(signed_in));
    ASSERT_TRUE(is_success(refreshed));
    // A refresh replaces both tokens, not just the access token.
    EXPECT_NE(access_of(refreshed), access_of(signed_in));
    EXPECT_NE(refresh_of(refreshed), refresh_of(signed_in));

    EXPECT_TRUE(is_success(service->log_out(access_of(refreshed), refresh_of(refreshed))));
    EXPECT_TRUE(is_error(service->refresh(refresh_of(refreshed)), 401, "TOKEN_REVOKED"));
    // Logging out voids the access token too, although it has not expired: using it again is
    // refused as revoked.
    EXPECT_TRUE(is_error(service->log_out(access_of(refreshed), refresh_of(refreshed)), 401, "TOKEN_REVOKED"));
    // The registration's own session is another family and lives on.
    EXPECT_TRUE(is_success(service->refresh(refresh_of(registered))));
}

// Builds a chain of three refresh tokens from one registration and a separate session from a
// sign-in, then presents the first token of the chain again.
TEST_F(AccountServiceTest, ReusedRefreshTokenRevokesItsWholeFamily) {
    auto service = start();
    auto first = service->register_account("reuse.victim", "password-1");
    auto other_device = service->sign_in("reuse.victim", "password-1");
    ASSERT_TRUE(is_success(first));
    ASSERT_TRUE(is_success(other_device));

    auto second = service->refresh(refresh_of(first));
    // The second refresh matters: it uses the successor of the first token. That makes the first
    // one count as reused at once, with no grace, as AJustSpentRefreshTokenGetsTheSamePairOnceMore
    // shows.
    auto third = service->refresh(refresh_of(second));
    ASSERT_TRUE(is_success(second));
    ASSERT_TRUE(is_success(third));

    // A copy of a spent token turns up: everything issued from that sign-in is void.
    EXPECT_TRUE(is_error(service->refresh(refresh_of(first)), 401, "TOKEN_REUSE_DETECTED"));
    // The third token was never spent, yet it falls with its family.
    EXPECT_TRUE(is_error(service->refresh(refresh_of(third)), 401, "TOKEN_REVOKED"));
    EXPECT_TRUE(is_error(service->log_out(access_of(third), refresh_of(third)), 401, "TOKEN_REVOKED"));
    // This token was spent as well, but the answer is now TOKEN_REVOKED: a revoked family is
    // reported ahead of reuse.
    EXPECT_TRUE(is_error(service->refresh(refresh_of(second)), 401, "TOKEN_REVOKED"));

    // The other sign-in began a family of its own, which the reuse does not touch.
    EXPECT_TRUE(is_success(service->refresh(refresh_of(other_device))));
}

TEST_F(AccountServiceTest, AccessTokensExpireAndRefreshIssuesFreshOnes) {
    auto service = start({"--access-ttl", "3"});
    auto registered = service->register_account("short.lived", "password-1");
    ASSERT_TRUE(is_success(registered));
    EXPECT_EQ(registered.body["data"].value("expires_in", 0), 3);
    // One second more than the lifetime of 3, so the access token is past its end while the
    // refresh token still works.
    std::this_thread::sleep_for(4s);
    // The refused logout changes nothing: the same refresh token is accepted right after it.
    EXPECT_TRUE(is_error(service->log_out(access_of(registered), refresh_of(registered)), 401, "TOKEN_EXPIRED"));
    auto refreshed = service->refresh(refresh_of(registered));
    ASSERT_TRUE(is_success(refreshed));
    EXPECT_TRUE(is_success(service->log_out(access_of(refreshed), refresh_of(refreshed))));
}

// Three refusals come first: no header, an unknown token, and a valid token under the wrong
// scheme. None of them ends the session, since the proper logout further down still succeeds.
TEST_F(AccountServiceTest, LogoutNeedsAValidBearerToken) {
    auto service = start();
    auto registered = service->register_account("bearer.check", "password-1");
    ASSERT_TRUE(is_success(registered));
    json body = {{"refresh_token", refresh_of(registered)}};
    EXPECT_TRUE(is_error(service->post_json(LOGOUT, body), 401, "UNAUTHORIZED"));
    EXPECT_TRUE(is_error(service->post_json(LOGOUT, body, {{"Authorization", "Bearer not-a-token"}}), 401,
                         "UNAUTHORIZED"));
    EXPECT_TRUE(is_error(service->post_json(LOGOUT, body, {{"Authorization", "Basic " + access_of(registered)}}),
                         401, "UNAUTHORIZED"));
    // Someone else's refresh token in the body is left alone.
    auto other = service->register_account("bystander", "password-2");
    ASSERT_TRUE(is_success(other));
    // The access token decides which session ends. The body names the bystander's refresh token,
    // yet that one goes on working, and the refresh token of the caller's own session is revoked.
    EXPECT_TRUE(is_success(service->log_out(access_of(registered), refresh_of(other))));
    EXPECT_TRUE(is_success(service->refresh(refresh_of(other))));
    EXPECT_TRUE(is_error(service->refresh(refresh_of(registered)), 401, "TOKEN_REVOKED"));
}

// A spent refresh token can be answered again under three conditions: within the grace of 2
// seconds, once, and only while its successor is unused. Each part below breaks one of them, with
// a new sign-in where the earlier family is already void.
TEST_F(AccountServiceTest, AJustSpentRefreshTokenGetsTheSamePairOnceMore) {
    auto service = start({"--refresh-grace", "2"});
    auto registered = service->register_account("lost.answer", "password-1");
    ASSERT_TRUE(is_success(registered));
    auto rotated = service->refresh(refresh_of(registered));
    ASSERT_TRUE(is_success(rotated));
    // The answer was lost: the same token again gets the very same pair, not a new family member.
    auto replayed = service->refresh(refresh_of(registered));
    // This repeat has to arrive within 2 seconds of the refresh above; on a machine slower than
    // that it would count as reuse.
    ASSERT_TRUE(is_success(replayed));
    EXPECT_EQ(access_of(replayed), access_of(rotated));
    EXPECT_EQ(refresh_of(replayed), refresh_of(rotated));
    // Only once.
    EXPECT_TRUE(is_error(service->refresh(refresh_of(registered)), 401, "TOKEN_REUSE_DETECTED"));
    // The pair that was handed out twice was never used, but the second repeat voids it with the
    // rest of the family.
    EXPECT_TRUE(is_error(service->refresh(refresh_of(rotated)), 401, "TOKEN_REVOKED"));

    // A successor in use means the answer did arrive: a copy of its predecessor is reuse.
    auto used = service->sign_in("lost.answer", "password-1");
    auto next = service->refresh(refresh_of(used));
    // Spends the successor. The check that follows runs well inside the grace in time and is still
    // refused, so the use of the successor is what decides.
    ASSERT_TRUE(is_success(service->refresh(refresh_of(next))));
    EXPECT_TRUE(is_error(service->refresh(refresh_of(used)), 401, "TOKEN_REUSE_DETECTED"));

    // After the grace the spent token is reuse as before.
    auto late = service->sign_in("lost.answer", "password-1");
    ASSERT_TRUE(is_success(service->refresh(refresh_of(late))));
    // 3.5 seconds against a grace of 2. The successor is unused and no repeat was asked for, so
    // time is the only reason left to refuse.
    std::this_thread::sleep_for(3500ms);
    EXPECT_TRUE(is_error(service->refresh(refresh_of(late)), 401, "TOKEN_REUSE_DETECTED"));
}

// The envelope's code repeats the field's own code when one field is bad and becomes
// VALIDATION_ERROR when two are. The list of fields names each bad one, login before password.
TEST_F(AccountServiceTest, RegistrationNamesEveryBadField) {
    struct Case {
        std::string login;
        std::string password;
        std::string code;
        std::vector<std::pair<std::string, std::string>> fields;
    };
    // Most rows sit just past a limit: 2 characters where a login needs 3, 65 where 64 are
    // accepted, 7 where a password of 8 is accepted. Three spaces count as a missing login rather
    // than a short or malformed one.
    const std::vector<Case> cases = {
        {"ab", "password-1", "LOGIN_TOO_SHORT", {{"login", "LOGIN_TOO_SHORT"}}},
        {"   ", "password-1", "LOGIN_REQUIRED", {{"login", "LOGIN_REQUIRED"}}},
        {cyrillic(65), "password-1", "LOGIN_TOO_LONG", {{"login", "LOGIN_TOO_LONG"}}},
        {"a b c", "password-1", "LOGIN_INVALID_CHARACTERS", {{"login", "LOGIN_INVALID_CHARACTERS"}}},
        {"user#1", "password-1", "LOGIN_INVALID_CHARACTERS", {{"login", "LOGIN_INVALID_CHARACTERS"}}},
        {"valid_user", "", "PASSWORD_REQUIRED", {{"password", "PASSWORD_REQUIRED"}}},
        {"valid_user", "seven77", "PASSWORD_TOO_SHORT", {{"password", "PASSWORD_TOO_SHORT"}}},
        {"valid_user", std::string(129, 'p'), "PASSWORD_TOO_LONG", {{"password", "PASSWORD_TOO_LONG"}}},
        {"ab", "short", "VALIDATION_ERROR", {{"login", "LOGIN_TOO_SHORT"}, {"password", "PASSWORD_TOO_SHORT"}}},
    };
    auto service = start();
    // One service takes all the rows. A refused registration stores nothing, so "valid_user" can
    // come back in several rows without being reported as taken.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.login + " / " + c.password);
        auto reply = service->register_account(c.login, c.password);
        EXPECT_TRUE(is_error(reply, 422, c.code));
        EXPECT_EQ(fields_of(reply), c.fields);
    }

    auto too_short = service->register_account("ab", "password-1");
    const json& field = too_short.body["field_errors"][0];
    EXPECT_EQ(field.value("message", ""), "Логин должен содержать не менее 3 символов.");
    // Compares the whole object, so an extra constraint would fail as well as a wrong number.
    EXPECT_EQ(field["constraints"], json({{"min_length", 3}}));
    auto bad_characters = service->register_account("a b c", "password-1");
    EXPECT_EQ(bad_characters.body["field_errors"][0].value("message", ""),
              "В логине можно использовать буквы, цифры и символы _ - . @ +.");

    // Limits count code points, not bytes: 64 two-byte letters and an 8-letter Cyrillic password.
    EXPECT_TRUE(is_success(service->register_account(cyrillic(64), "пароль12")));
    // Signing in judges short passwords by the credentials alone.
    EXPECT_TRUE(is_error(service->sign_in(cyrillic(64), "пар"), 401, "INVALID_CREDENTIALS"));
}

// The key drops the spaces around a login, turns full-width letters into plain ones and folds
// case: "  ＳＴＲＡＳＳＥ " and "Strasse" both come down to "strasse".
TEST_F(AccountServiceTest, LoginsAreUniqueByTheirKey) {
    auto service = start();
    ASSERT_TRUE(is_success(service->register_account("Strasse", "password-1")));
    auto taken = service->register_account("  ＳＴＲＡＳＳＥ ", "password-2");
    EXPECT_TRUE(is_error(taken, 409, "LOGIN_ALREADY_EXISTS"));
    // A taken login is reported in the same field list as a malformed one, so a client can show it
    // next to the field.
    EXPECT_EQ(fields_of(taken), (std::vector<std::pair<std::string, std::string>>{{"login", "LOGIN_ALREADY_EXISTS"}}));
    // Full case folding: ß and ss are one key.
    EXPECT_TRUE(is_error(service->register_account("straße", "password-2"), 409, "LOGIN_ALREADY_EXISTS"));
    EXPECT_TRUE(is_success(service->sign_in("STRASSE", "password-1")));
    EXPECT_TRUE(is_error(service->sign_in("strasse", "password-2"), 401, "INVALID_CREDENTIALS"));
    // An unknown login gets the same answer as a wrong password, so the reply does not tell which
    // logins exist.
    EXPECT_TRUE(is_error(service->sign_in("nobody.here", "password-1"), 401, "INVALID_CREDENTIALS"));
}

// The first run creates accounts and sessions and stops. The files are then searched for secrets
// and one account is blocked directly in the database, before a second run with another hash cost
// is checked against what the first one left.
TEST_F(AccountServiceTest, RestartKeepsAccountsAndSessionsAndStoresNoSecrets) {
    // Grows to eight entries: these two passwords plus an access and a refresh token from each of
    // three replies.
    std::vector<std::string> secrets = {"keeper-password", "blocked-password"};
    std::string keeper_id;
    std::string keeper_refresh;
    std::string blocked_refresh;
    {
        auto service = start();
        auto keeper = service->register_account("keeper", "keeper-password");
        auto blocked = service->register_account("blocked.user", "blocked-password");
        ASSERT_TRUE(is_success(keeper));
        ASSERT_TRUE(is_success(blocked));
        auto rotated = service->refresh(refresh_of(keeper));
        ASSERT_TRUE(is_success(rotated));
        keeper_id = keeper.body["data"]["account"].value("id", "");
        // The token from the rotation is the live one; the one from the registration is already
        // spent and would count as reuse after the restart.
        keeper_refresh = refresh_of(rotated);
        blocked_refresh = refresh_of(blocked);
        for (const auto* reply : {&keeper, &blocked, &rotated}) {
            secrets.push_back(access_of(*reply));
            secrets.push_back(refresh_of(*reply));
        }
        // Stopped before the files are read, so that the search sees what a finished run leaves on
        // disk.
        EXPECT_EQ(service->stop(), 0);
    }

    // Looks at everything in the directory, not just the database, because SQLite may keep recent
    // writes in files beside it.
    for (const auto& entry : fs::directory_iterator(dir_.path())) {
        std::string bytes = bexlor::test::read_file(entry.path());
        for (const auto& secret : secrets) {
            EXPECT_EQ(bytes.find(secret), std::string::npos) << entry.path() << " holds " << secret;
        }
    }
    // No bit for group or others may be set: 0600 passes, 0640 does not.
    EXPECT_EQ(fs::status(db()).permissions() & (fs::perms::group_all | fs::perms::others_all), fs::perms::none);

    // Done while no service is running. The blocked account's password and refresh token stay
    // valid, so only its status can cause the 403 answers below.
    sql(db(), "UPDATE accounts SET status = 'blocked' WHERE login = 'blocked.user'");

    // A new hash cost applies to old accounts at their next sign-in.
    auto service = start({"--pbkdf2-iterations", "2000"});
    const std::string keeper_hash = "SELECT password_hash FROM accounts WHERE login = 'keeper'";
    // 1000 is the cost that ServiceProcess passes by default; the 2000 given here comes later on
    // the command line and takes its place. Starting with a new cost alone leaves the stored hash
    // as it was.
    EXPECT_EQ(sql(db(), keeper_hash).rfind("pbkdf2-sha256$1000$", 0), 0u);
    auto again = service->sign_in("keeper", "keeper-password");
    ASSERT_TRUE(is_success(again));
    EXPECT_EQ(again.body["data"]["account"].value("id", ""), keeper_id);
    // The sign-in is the moment when the service has the password itself, which it needs to
    // compute a hash at the new cost.
    EXPECT_EQ(sql(db(), keeper_hash).rfind("pbkdf2-sha256$2000$", 0), 0u);
    // Signs in once more to show that the rewritten hash still matches the password.
    EXPECT_TRUE(is_success(service->sign_in("keeper", "keeper-password")));
    EXPECT_TRUE(is_success(service->refresh(keeper_refresh)));
    EXPECT_TRUE(is_error(service->register_account("KEEPER", "password-3"), 409, "LOGIN_ALREADY_EXISTS"));
    // The password is right, so this is 403 with its own code and not the 401 for bad credentials.
    EXPECT_TRUE(is_error(service->sign_in("blocked.user", "blocked-password"), 403, "ACCOUNT_BLOCKED"));
    EXPECT_TRUE(is_error(service->refresh(blocked_refresh), 403, "ACCOUNT_BLOCKED"));
}

TEST_F(AccountServiceTest, ServesHttpsWithTheGivenCertificate) {
    auto openssl = bexlor::test::find_program("openssl");
    if (openssl.empty()) GTEST_SKIP() << "openssl is not installed";
    auto cert = dir_ / "cert.pem";
    auto key = dir_ / "key.pem";
    bexlor::platform::ProcessOptions quiet;
    quiet.std_err = bexlor::platform::StdStream::Discard;
    // A self-signed certificate made on the spot. The -nodes option leaves the key without a
    // passphrase, so the service can load it unattended, and -subj keeps openssl from asking
    // questions. The address is listed as a subject alternative name because the client connects
    // to an IP address and checks the certificate against it.
    auto make_cert = bexlor::platform::Process::start(
        {openssl.string(), "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
         "-keyout", key.string(), "-out", cert.string(), "-days", "1", "-subj", "/CN=127.0.0.1", "-addext",
         "subjectAltName=IP:127.0.0.1"},
        quiet);
    ASSERT_EQ(make_cert.wait(60s), 0);

    auto service = start({"--tls-cert", cert.string(), "--tls-key", key.string()});
    // ServiceProcess::client() speaks plain HTTP, so the TLS client is built here. The self-signed
    // certificate serves as its own authority, which lets verification stay on.
    httplib::SSLClient client("127.0.0.1", service->port());
    client.set_ca_cert_path(cert.string());
    client.enable_server_certificate_verification(true);
    client.set_connection_timeout(10);
    client.set_read_timeout(30);
    json body = {{"login", "tls.user"}, {"password", "password-1"}};
    auto reply = ServiceProcess::reply_of(client.Post(REGISTER, body.dump(), "application/json"));
    EXPECT_TRUE(is_success(reply));
}

// Status 2 is for a command line that is refused as such, status 1 for a well-formed one whose
// files cannot be used.
TEST_F(AccountServiceTest, BadCommandLinesStopBeforeServing) {
    struct Case {
        std::vector<std::string> args;
        int exit_code;
    };
    auto db_path = db().string();
    // The rows with status 2 include a missing --db, a certificate without its key, a port above
    // 65535, an option without its value, and hosts that are not a loopback address. The last two
    // rows name a directory and a certificate that do not exist.
    const std::vector<Case> cases = {
        {{"--port", "0"}, 2},
        {{"--db", db_path, "--tls-cert", "cert.pem"}, 2},
        {{"--db", db_path, "--pbkdf2-iterations", "10"}, 2},
        {{"--db", db_path, "--port", "70000"}, 2},
        {{"--db", db_path, "--port"}, 2},
        {{"--db", db_path, "--host", "0.0.0.0"}, 2},
        {{"--db", db_path, "--host", "::"}, 2},
        {{"--db", db_path, "--host", "accounts.example.com"}, 2},
        {{"--db", db_path, "--unknown"}, 2},
        {{"--db", (dir_ / "missing" / "dir" / "db.sqlite3").string(), "--port", "0"}, 1},
        {{"--db", db_path, "--port", "0", "--tls-cert", "/nonexistent.pem", "--tls-key", "/nonexistent.pem"}, 1},
    };
    bexlor::platform::ProcessOptions quiet;
    quiet.std_out = bexlor::platform::StdStream::Discard;
    quiet.std_err = bexlor::platform::StdStream::Discard;
    for (const auto& c : cases) {
        // Runs the program directly: ServiceProcess would add its own --db and --port, hiding the
        // missing ones, and would throw instead of giving the exit status.
        std::vector<std::string> argv = {ServiceProcess::executable().string()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(::testing::PrintToString(c.args));
        auto process = bexlor::platform::Process::start(argv, quiet);
        // No case expects -1. If the service starts serving after all, the wait runs out, the
        // process is killed and the status stays -1, which fails the check.
        int status = -1;
        try {
            status = process.wait(30s);
        } catch (const bexlor::platform::ProcessTimeout&) {
            process.kill();
            // Waits again after the kill so that the ended process is collected before the next
            // case.
            process.wait(5s);
        }
        EXPECT_EQ(status, c.exit_code);
    }
}

}  // namespace
}  // namespace account_service_test
