// The client's requests and token handling against scripted peers, and what it logs.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client_fixture.h"
#include "core/app_logging.h"

namespace bexlor::accounts::client_test {
namespace {

// For accepted rows, expected is the address after normalisation, as api_url() returns it.
struct UrlCase {
    std::string url;
    std::string environment;
    std::optional<std::string> expected;  // nullopt: rejected
};

TEST(ClientAddress, ConstructorRules) {
    // Outer spaces and trailing slashes go, while an inner path and the letter case stay. Plain
    // HTTP is accepted for a loopback host or in development. The host is compared as a whole, so
    // "localhost.example.com" does not pass as localhost. A scheme other than http or https, or
    // none at all, is refused even in development.
    const std::vector<UrlCase> cases = {
        {"  https://api.example.com///  ", "production", "https://api.example.com"},
        {"https://api.example.com/base/", "production", "https://api.example.com/base"},
        {"http://localhost:8000/", "production", "http://localhost:8000"},
        {"http://127.0.0.1", "production", "http://127.0.0.1"},
        {"http://[::1]:9000", "production", "http://[::1]:9000"},
        {"HTTP://LOCALHOST", "production", "HTTP://LOCALHOST"},
        {"http://api.example.com", "development", "http://api.example.com"},
        {"http://api.example.com", "production", std::nullopt},
        {"http://localhost.example.com", "production", std::nullopt},
        {"http://127.0.0.1.example.com", "production", std::nullopt},
        {"", "production", std::nullopt},
        {" /// ", "production", std::nullopt},
        {"ftp://api.example.com", "development", std::nullopt},
        {"api.example.com", "development", std::nullopt},
        {"https://", "production", std::nullopt},
    };
    bexlor::test::TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url + " / " + c.environment);
        // Both paths lie in the temporary folder, so the test does not touch the data of whoever
        // runs it.
        RemoteAccountOptions options{.environment = c.environment, .token_root = dir / "c", .legacy_database = dir / "d"};
        if (c.expected) {
            EXPECT_EQ(RemoteAccountStore(c.url, options).api_url(), *c.expected);
        } else {
            const AuthError error = error_of([&] { RemoteAccountStore(c.url, options); });
            EXPECT_EQ(error.code(), "AUTH_ERROR");
        }
    }
}

TEST(ClientAddress, CreatedFromTheConfiguration) {
    bexlor::test::TempDir dir;
    bexlor::test::ScopedEnv data_root("BEXLOR_DATA_DIR", dir.path().c_str());
    // The spaces and slashes around the address show that a configured value goes through the same
    // clean-up as one passed to the constructor.
    bexlor::test::ScopedEnv url("BEXLOR_API_URL", " http://accounts.example.test// ");
    {
        // The inner block ends the development setting before the variable is changed again below.
        // The same address is then judged by the production rules and refused.
        bexlor::test::ScopedEnv environment("BEXLOR_ENV", "development");
        const RemoteAccountStore client = create_account_service();
        EXPECT_EQ(client.api_url(), "http://accounts.example.test");
        EXPECT_EQ(client.token_storage().root(), dir / "credentials");
    }
    bexlor::test::ScopedEnv environment("BEXLOR_ENV", nullptr);
    EXPECT_THROW(create_account_service(), AuthError);  // plain HTTP to a remote host in production
}

TEST_F(ClientTest, SendsTheContractRequestsAndKeepsThePair) {
    // Handlers run on the server's thread while the test reads from its own, so both sides take
    // this lock. The mutex and the list are declared before the server because its handlers refer
    // to them.
    std::mutex mutex;
    std::vector<httplib::Request> seen;
    FakeService fake([&](httplib::Server& server) {
        server.Post("/api/v1/auth/login", [&](const httplib::Request& request, httplib::Response& response) {
            std::lock_guard lock(mutex);
            seen.push_back(request);
            reply_json(response, 200, ok_envelope(sign_in_data("acc1", "Иван", "access-1", "refresh-1")));
        });
        server.Get("/api/v1/me", [&](const httplib::Request& request, httplib::Response& response) {
            std::lock_guard lock(mutex);
            seen.push_back(request);
            reply_json(response, 200, Json{{"ok", true}});
        });
    });
    // The extra slashes must be trimmed before paths are appended. The path check below would
    // otherwise see more than one leading slash.
    RemoteAccountStore client(fake.url() + "//", options());
    const Account account = client.authenticate("Иван", "пароль 1");
    EXPECT_EQ(account.id, "acc1");
    EXPECT_EQ(account.login, "Иван");
    EXPECT_EQ(account.created_at, 1700000000);
    EXPECT_EQ(account.status, "active");
    // No account was active before, so the first sign-in also activates its account.
    EXPECT_EQ(client.active_account_id(), "acc1");
    EXPECT_EQ(client.token_pair("acc1")->access_token, "access-1");
    EXPECT_EQ(vault().load("acc1"), "refresh-1");

    EXPECT_TRUE(client.request("GET", "/api/v1/me").is_null());  // success without data

    std::lock_guard lock(mutex);
    // An ASSERT, because the lines below index both entries.
    ASSERT_EQ(seen.size(), 2U);
    EXPECT_EQ(seen[0].path, "/api/v1/auth/login");
    // Member order and unescaped Cyrillic are part of the expected bytes.
    EXPECT_EQ(seen[0].body, R"({"login":"Иван","password":"пароль 1"})");
    EXPECT_EQ(seen[0].get_header_value("Accept"), "application/json");
    EXPECT_EQ(seen[0].get_header_value("Content-Type"), "application/json; charset=utf-8");
    // There is no session yet at sign-in, so no token is sent. The second request has to carry the
    // access token received by the first.
    EXPECT_FALSE(seen[0].has_header("Authorization"));
    EXPECT_FALSE(seen[0].has_header("X-Request-ID"));
    EXPECT_EQ(seen[1].get_header_value("Authorization"), "Bearer access-1");
}

TEST_F(ClientTest, CredentialsThatAreNotUtf8AreRefusedBeforeSending) {
    std::atomic<int> requests{0};
    FakeService fake([&](httplib::Server& server) {
        server.Post("/api/v1/auth/login", [&](const httplib::Request&, httplib::Response& response) {
            ++requests;
            reply_json(response, 500, Json::object());
        });
    });
    RemoteAccountStore client(fake.url(), options());
    // The byte FF never occurs in UTF-8, so the password cannot be put into a JSON body. The
    // client reports a validation error itself, and the zero counter below proves that nothing was
    // sent.
    EXPECT_EQ(error_of([&] { client.authenticate("ivan", "pass\xff\xfe"); }).code(), "VALIDATION_ERROR");
    EXPECT_EQ(requests, 0);
}

TEST_F(ClientTest, MalformedSignInEnvelopesStoreNothing) {
    // Every row arrives as a 200 with ok set to true, so only the check of data can catch it. The
    // rows cover data that is no object, a refresh token that is missing or empty, an access token
    // that is a number, and an account that is absent, a string or without an id.
    const std::vector<Json> bad_data = {
        "a string",
        Json::array(),
        Json{{"account", {{"id", "acc1"}, {"login", "ivan"}, {"created_at", 1}}}, {"access_token", "a"}},
        Json{{"account", {{"id", "acc1"}, {"login", "ivan"}, {"created_at", 1}}}, {"access_token", "a"},
             {"refresh_token", ""}},
        Json{{"account", {{"id", "acc1"}, {"login", "ivan"}, {"created_at", 1}}}, {"access_token", 5},
             {"refresh_token", "r"}},
        Json{{"account", {{"login", "ivan"}, {"created_at", 1}}}, {"access_token", "a"}, {"refresh_token", "r"}},
        Json{{"account", "acc1"}, {"access_token", "a"}, {"refresh_token", "r"}},
        Json{{"access_token", "a"}, {"refresh_token", "r"}},
    };
    for (const auto& data : bad_data) {
        SCOPED_TRACE(data.dump());
        // Each row gets its own server. The handler refers to data, which stays alive until the
        // end of the loop body.
        FakeService fake([&](httplib::Server& server) {
            server.Post("/api/v1/auth/register", [&](const httplib::Request&, httplib::Response& response) {
                reply_json(response, 200, ok_envelope(data));
            });
        });
        RemoteAccountStore client(fake.url(), options());
        const AuthError error = error_of([&] { client.register_account("ivan", "password1"); });
        EXPECT_EQ(error.code(), "INVALID_SERVER_RESPONSE");
        // Memory, active account and vault all have to be untouched, so the reply must be checked
        // completely before any of them is written.
        EXPECT_FALSE(client.token_pair("acc1"));
        EXPECT_EQ(client.active_account_id(), "");
        EXPECT_EQ(vault().load("acc1"), "");
    }
}

TEST_F(ClientTest, UnauthorizedCallRefreshesOnceAndRetries) {
    RotatingPeer peer;
    RemoteAccountStore client(peer.url(), options());
    client.authenticate("ivan", "password1");

    // The first access token is refused with a 401. The client exchanges the refresh token
    // "r0-ivan" for "r1" and repeats the call, and the caller sees only the second answer, from
    // generation 1.
    EXPECT_EQ(client.request("GET", "/api/v1/me")["generation"], 1);
    EXPECT_EQ(peer.refreshes(), 1);
    EXPECT_EQ(client.token_pair("id-ivan")->refresh_token, "r1");
    // The new token must reach the vault as well as memory, or a restart would begin with the
    // spent one.
    EXPECT_EQ(vault().load("id-ivan"), "r1");
    EXPECT_EQ(peer.resource_calls(), 2);  // the refused call and its retry
}

TEST_F(ClientTest, RefusedRefreshKeepsPairAndRaisesTheOriginalError) {
    RotatingPeer peer;
    RemoteAccountStore client(peer.url(), options());
    client.authenticate("ivan", "password1");
    peer.allow_refresh(false);
    // The caller gets the error of its own request and not that of the failed refresh. Unlike a
    // refused activation, a refused refresh during a request leaves the pair in memory and in the
    // vault.
    const AuthError error = error_of([&] { client.request("GET", "/api/v1/me"); });
    EXPECT_EQ(error.code(), "TOKEN_EXPIRED");
    EXPECT_EQ(error.status_code(), 401);
    EXPECT_EQ(client.token_pair("id-ivan")->refresh_token, "r0-ivan");
    EXPECT_EQ(vault().load("id-ivan"), "r0-ivan");

    // Without refresh-and-retry the 401 comes straight back.
    peer.allow_refresh(true);
    // The attempt above may already have been counted, so the check compares with this value and
    // not with a fixed number.
    const int refreshes = peer.refreshes();
    EXPECT_EQ(error_of([&] { client.request("GET", "/api/v1/me", std::nullopt, {.refresh_on_unauthorized = false}); })
                  .code(),
              "TOKEN_EXPIRED");
    EXPECT_EQ(peer.refreshes(), refreshes);
}

TEST_F(ClientTest, SecondSignInKeepsTheFirstAccountActive) {
    RotatingPeer peer;
    RemoteAccountStore client(peer.url(), options());
    client.authenticate("ivan", "password1");
    client.authenticate("maria", "password2");
    // A sign-in makes its account active only when no other one is. Switching takes an explicit
    // activate_account().
    EXPECT_EQ(client.active_account_id(), "id-ivan");
    EXPECT_TRUE(client.token_pair("id-ivan"));
    EXPECT_TRUE(client.token_pair("id-maria"));
    client.activate_account("id-maria");  // from memory: nothing sent
    EXPECT_EQ(client.active_account_id(), "id-maria");
    EXPECT_EQ(peer.refreshes(), 0);
}

TEST_F(ClientTest, ActivationWithoutStoredTokenLeavesActiveAccountAlone) {
    RotatingPeer peer;
    RemoteAccountStore client(peer.url(), options());
    client.authenticate("ivan", "password1");
    // Neither memory nor the vault has a token for this id, so the call fails before any request
    // and before the active account changes.
    const AuthError error = error_of([&] { client.activate_account("unknown"); });
    EXPECT_EQ(error.message(), "Для аккаунта нет активного токена.");
    EXPECT_EQ(client.active_account_id(), "id-ivan");
    EXPECT_EQ(peer.refreshes(), 0);
}

TEST_F(ClientTest, FailedActivationForgetsTheStoredToken) {
    RotatingPeer peer;
    // Only the vault knows this account, as after a restart, so activation has to refresh first.
    vault().save("acc-x", "spent-token");
    RemoteAccountStore client(peer.url(), options());
    const AuthError error = error_of([&] { client.activate_account("acc-x"); });
    EXPECT_EQ(error.message(), "Сессия истекла. Войдите снова.");
    EXPECT_EQ(vault().load("acc-x"), "");
    EXPECT_FALSE(client.token_pair("acc-x"));
    // The account becomes active although its refresh was refused, in contrast to an id without
    // any token. With no pair in memory, the next request fails with a prompt to sign in.
    EXPECT_EQ(client.active_account_id(), "acc-x");
    EXPECT_EQ(error_of([&] { client.request("GET", "/api/v1/me"); }).message(), "Сначала войдите в аккаунт.");
}

// Only the service's verdict that the token is dead deletes it; every other failure of the
// refresh is raised as it is and leaves the token for the next try.
TEST_F(ClientTest, ActivationDeletesTheTokenOnlyWhenTheServiceRefusesIt) {
    // A null body with a status stands for a reply that is not JSON. When deleted is true, the
    // expected code is the client's own AUTH_ERROR and not the one the service sent.
    struct Case {
        std::string name;
        int status;  // 0: the connection is refused, no answer at all
        Json body;
        bool deleted;
        std::string code;
    };
    // Neither the status nor the envelope decides alone. A 401 with INVALID_CREDENTIALS keeps the
    // token, while TOKEN_REUSE_DETECTED deletes it even inside a 200. The bare 503 carries no
    // code, so the client has to derive SERVICE_UNAVAILABLE from the status.
    const std::vector<Case> cases = {
        {"revoked", 401, {{"code", "TOKEN_REVOKED"}, {"error", "Отозван."}}, true, "AUTH_ERROR"},
        {"reused, in a 200 envelope", 200, {{"ok", false}, {"code", "TOKEN_REUSE_DETECTED"}}, true, "AUTH_ERROR"},
        {"unknown token", 401, {{"code", "UNAUTHORIZED"}}, true, "AUTH_ERROR"},
        {"service unavailable", 503, nullptr, false, "SERVICE_UNAVAILABLE"},
        {"server error", 500, {{"code", "INTERNAL_ERROR"}, {"error", "Сбой."}}, false, "INTERNAL_ERROR"},
        {"rate limited", 429, {{"code", "RATE_LIMITED"}, {"error", "Подождите."}}, false, "RATE_LIMITED"},
        {"a 401 of another kind", 401, {{"code", "INVALID_CREDENTIALS"}}, false, "INVALID_CREDENTIALS"},
        {"success without tokens", 200, {{"ok", true}, {"data", Json::object()}}, false, "INVALID_SERVER_RESPONSE"},
        {"connection refused", 0, nullptr, false, "CONNECTION_REFUSED"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Stored anew for each row, because the row before may have deleted it.
        vault().save("acc-x", "stored-token");
        FakeService fake([&](httplib::Server& server) {
            server.Post("/api/v1/auth/refresh", [&](const httplib::Request&, httplib::Response& response) {
                if (c.body.is_null()) {
                    response.status = c.status;
                    response.set_content("<html>busy</html>", "text/html");
                } else {
                    reply_json(response, c.status, c.body);
                }
            });
        });
        // The fake server runs in every row, but for status 0 the client is pointed at a free port
        // where nothing listens, so connecting is refused.
        const std::string url =
            c.status == 0 ? "http://127.0.0.1:" + std::to_string(bexlor::test::free_loopback_port()) : fake.url();
        RemoteAccountStore client(url, options());
        const AuthError error = error_of([&] { client.activate_account("acc-x"); });
        EXPECT_EQ(error.code(), c.code);
        EXPECT_EQ(vault().load("acc-x"), c.deleted ? "" : "stored-token");
        // No failure may leave a pair in memory, not even one that keeps the stored token.
        EXPECT_FALSE(client.token_pair("acc-x"));
    }

    // A kept token is tried again by the next activation.
    RotatingPeer peer;
    vault().save("acc-x", "r-kept");
    RemoteAccountStore client(peer.url(), options());
    client.activate_account("acc-x");
    EXPECT_EQ(client.active_account_id(), "acc-x");
    // The successful refresh replaces the stored token with the peer's new one.
    EXPECT_EQ(vault().load("acc-x"), "r1");
}

TEST_F(ClientTest, LogoutWithoutAnyTokenSendsNothing) {
    RotatingPeer peer;
    RemoteAccountStore client(peer.url(), options());
    // With no token for the id there is no session to end, so logout returns quietly. A blank id
    // is harmless too, and neither call sends a refresh or a logout.
    client.logout("  nobody  ");
    client.logout("   ");
    EXPECT_EQ(peer.refreshes(), 0);
    EXPECT_TRUE(peer.logouts().empty());
}

TEST_F(ClientTest, LogoutRotatesThenSignsOutWithTheNewToken) {
    RotatingPeer peer;
    RemoteAccountStore client(peer.url(), options());
    client.authenticate("ivan", "password1");
    client.authenticate("maria", "password2");
    client.logout("id-maria");
    // Logout refreshes first, which turns Maria's tokens into "a1" and "r1", and then signs out
    // with both of the new ones. Sending the token from before the refresh would present one that
    // is already spent.
    EXPECT_EQ(peer.logouts(), std::vector<std::string>{R"(Bearer a1 {"refresh_token":"r1"})"});
    EXPECT_FALSE(client.token_pair("id-maria"));
    EXPECT_EQ(vault().load("id-maria"), "");
    EXPECT_EQ(client.active_account_id(), "id-ivan");  // the previous one again

    client.logout("id-ivan");
    // With the last account gone, the active id is empty and does not keep pointing at a session
    // that has ended.
    EXPECT_EQ(client.active_account_id(), "");
}

TEST_F(ClientTest, LogoutOfASessionTheServiceAlreadyEndedSignsOutHere) {
    RotatingPeer peer;
    RemoteAccountStore client(peer.url(), options());
    client.authenticate("ivan", "password1");
    client.authenticate("maria", "password2");
    peer.allow_refresh(false);
    // A refused refresh means that the session is already over, so logout must succeed without an
    // exception. It removes the pair and the stored token, and sends no logout request because it
    // has no fresh token to send.
    client.logout("id-maria");
    EXPECT_FALSE(client.token_pair("id-maria"));
    EXPECT_EQ(vault().load("id-maria"), "");
    EXPECT_EQ(client.active_account_id(), "id-ivan");
    EXPECT_TRUE(peer.logouts().empty());
}

// Collects every formatted log line.
class CapturingHandler : public app::LogHandler {
public:
    std::string text() {
        // Taken for reading as well, since records can be written from another thread while the
        // text is copied.
        std::lock_guard lock(mutex_);
        return text_;
    }

protected:
    void write_record(const app::LogRecord& record) override {
        std::lock_guard lock(mutex_);
        // The arguments are merged into the message, so a secret passed as an argument is found as
        // surely as one in the message itself.
        text_ += app::format_message(record.message, record.args) + "\n";
        // Failure details are kept apart from the message, so they are added here to be searched
        // as well.
        if (record.failure) {
            text_ += record.failure->text + "\n";
        }
    }

private:
    std::mutex mutex_;
    std::string text_;
};

TEST_F(ClientTest, NoSecretReachesTheLog) {
    auto handler = std::make_shared<CapturingHandler>();
    auto& root = app::get_logger("root");
    // Debug lets the detailed records through too. At a higher level they would be dropped before
    // the handler sees them, and a secret in them would go unnoticed.
    root.set_level(app::LogLevel::Debug);
    root.add_handler(handler);

    RotatingPeer peer;
    {
        // The block destroys the client while the handler is still attached, so anything logged at
        // its end is captured too. The steps cover sign-in, a refresh with retry, logout and a
        // refresh that is refused.
        RemoteAccountStore client(peer.url(), options());
        client.authenticate("ivan", "secret-password");
        client.request("GET", "/api/v1/me");
        client.logout("id-ivan");
        peer.allow_refresh(false);
        client.authenticate("ivan", "secret-password");
        // The failure is expected. error_of catches it here only so that the test can go on.
        error_of([&] { client.request("GET", "/api/v1/me"); });
    }
    // The root logger is shared by the whole process, so the handler and the level must not leak
    // into later tests.
    root.remove_handlers();
    root.set_level(app::LogLevel::Warning);

    const std::string log = handler->text();
    // Shows that capturing works. With an empty log the search for secrets below would pass
    // without proving anything.
    EXPECT_NE(log.find("account_signed_in"), std::string::npos) << log;
    // The request's refresh yields "a1" and "r1", and the one made by logout "a2" and "r2". Such
    // short strings match anywhere, so a new log line that happens to contain one of them, for
    // example inside an id, fails here as well.
    for (const char* secret : {"secret-password", "a0-ivan", "r0-ivan", "a1", "r1", "a2", "r2", "Bearer"}) {
        EXPECT_EQ(log.find(secret), std::string::npos) << secret << " in\n" << log;
    }
}

}  // namespace
}  // namespace bexlor::accounts::client_test
