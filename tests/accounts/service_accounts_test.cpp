// The client against the reference account service, started on a free loopback port.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "accounts/remote_api.h"
#include "auth_error_capture.h"
#include "build_settings.h"
#include "platform/http_client_testing.h"
#include "platform/process.h"
#include "platform/socket.h"
#include "service_process.h"
#include "test_certificates.h"
#include "test_support.h"

namespace bexlor::accounts {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

using test::error_of;
using bexlor::test::ServiceProcess;

// Gives each test its own directory, shared by the clients, the vault and the service database. A
// second client made in the same test has no tokens in memory but sees those stored by the first,
// much like a restarted program.
class ServiceTest : public ::testing::Test {
protected:
    RemoteAccountStore client(const std::string& url) const {
        return RemoteAccountStore(url, {.timeout = 15s, .retry_delay = 10ms, .token_root = dir_ / "credentials",
                                        .legacy_database = dir_ / "accounts.sqlite3"});
    }
    // Opens the same token directory as the clients, so a test can compare what is stored with
    // what a client holds in memory.
    ProtectedTokenStore vault() const { return ProtectedTokenStore(dir_ / "credentials"); }
    // A refresh outside the client, to see whether the service still honours a token.
    static bool refresh_accepted(RemoteAccountStore& any_client, const std::string& refresh_token) {
        try {
            // The token under test travels in the body, so the call needs no signed-in account.
            // Refreshing on a 401 is off, so that a refusal is reported as it is. Acceptance
            // spends the token, so asking is not free of effect. Any AuthError counts as refusal,
            // also a failed connection, so the service must be running.
            any_client.request("POST", "/api/v1/auth/refresh", Json{{"refresh_token", refresh_token}},
                               {.authenticated = false, .refresh_on_unauthorized = false});
            return true;
        } catch (const AuthError&) {
            return false;
        }
    }

    bexlor::test::TempDir dir_;
};

// Follows one account through registration, a second sign-in, reopening from the vault and signing
// out, with a separate client for each of the first three steps.
TEST_F(ServiceTest, RegisterSignInRotateAndSignOut) {
    ServiceProcess service(dir_ / "service.sqlite3");
    auto first = client(service.url());
    const Account registered = first.register_account("Иван_Петров", "correct horse 1");
    EXPECT_FALSE(registered.id.empty());
    EXPECT_EQ(registered.login, "Иван_Петров");
    EXPECT_GT(registered.created_at, 0);
    EXPECT_EQ(registered.status, "active");
    EXPECT_EQ(first.active_account_id(), registered.id);
    const std::string first_refresh = vault().load(registered.id);
    // The vault and the client's memory must hold the same refresh token after registration.
    EXPECT_EQ(first_refresh, first.token_pair(registered.id)->refresh_token);

    // Same login in another case signs in to the same account.
    auto second = client(service.url());
    const Account signed_in = second.authenticate("иван_петров", "correct horse 1");
    EXPECT_EQ(signed_in.id, registered.id);

    // A fresh client reopens the account from the vault; the refresh token rotates.
    auto third = client(service.url());
    // Read before the activation, which replaces the stored token.
    const std::string stored = vault().load(registered.id);
    third.activate_account(registered.id);
    EXPECT_EQ(third.active_account_id(), registered.id);
    const std::string rotated = vault().load(registered.id);
    EXPECT_NE(rotated, stored);
    EXPECT_EQ(third.token_pair(registered.id)->refresh_token, rotated);
    EXPECT_FALSE(third.token_pair(registered.id)->access_token.empty());

    // Signing out ends the session at the service and forgets it here.
    const std::string before_logout = third.token_pair(registered.id)->refresh_token;
    third.logout(registered.id);
    EXPECT_EQ(third.active_account_id(), "");
    EXPECT_FALSE(third.token_pair(registered.id));
    EXPECT_EQ(vault().load(registered.id), "");
    // Asked through another client, which works because the token is passed in the body and not
    // taken from that client's session.
    EXPECT_FALSE(refresh_accepted(first, before_logout));
}

// Passes one request on to the service and, once the service has begun to answer, hangs up
// on the client: the answer of a rotation is lost on its way back.
class AnswerDroppingPeer {
public:
    // The listener is opened before the thread starts, so url() is usable at once. Accept is
    // called a single time, so the peer serves one connection. The waits for a client, for data
    // and for the service have limits, which keeps a stuck test from blocking the join forever.
    explicit AnswerDroppingPeer(int service_port) : listener_(platform::Socket::listen_loopback(4)) {
        thread_ = std::thread([this, service_port] {
            auto client = listener_.accept(30s);
            if (!client) {
                return;
            }
            client->set_timeout(10s);
            std::string request;
            char buffer[4096];
            // Head and body: the body length is read from the head.
            while (true) {
                // Searched again after each read, since the head may arrive in several pieces.
                const auto head_end = request.find("\r\n\r\n");
                if (head_end != std::string::npos) {
                    // The name must appear in exactly this spelling; without it the body counts as
                    // empty. "Content-Length: " is 16 characters long, so the number starts 16
                    // further on, and stoul stops at the line end.
                    const auto length_at = request.find("Content-Length: ");
                    const std::size_t length =
                        length_at == std::string::npos ? 0 : std::stoul(request.substr(length_at + 16));
                    // The 4 is the blank line that ends the head. With head_end 100 and a length
                    // of 20, the request is complete at 124 bytes.
                    if (request.size() >= head_end + 4 + length) {
                        break;
                    }
                }
                const std::size_t got = client->receive(buffer, sizeof(buffer));
                // The client closed before its request was complete, so nothing is passed on and
                // forwarded() stays false.
                if (got == 0) {
                    return;
                }
                request.append(buffer, got);
            }
            // Connects only once the whole request is here, then sends its bytes unchanged.
            auto upstream = platform::Socket::connect("127.0.0.1", service_port, 10s);
            upstream.set_timeout(10s);
            upstream.send_all(request);
            upstream.receive(buffer, 1);  // the service has rotated the token by now
            // The lambda ends after this, and with it the local client socket, which is the
            // hang-up the client sees.
            forwarded_ = true;
        });
    }
    // Stops the listener before joining, because the thread may still be waiting in accept.
    ~AnswerDroppingPeer() {
        listener_.stop_listening();
        thread_.join();
    }
    // The thread keeps a pointer to this object, so a copy would leave it tied to the original.
    AnswerDroppingPeer(const AnswerDroppingPeer&) = delete;
    AnswerDroppingPeer& operator=(const AnswerDroppingPeer&) = delete;

    std::string url() const { return "http://127.0.0.1:" + std::to_string(listener_.local_port()); }
    // Set before the client is hung up on, so it holds once the client's call has failed.
    bool forwarded() const { return forwarded_; }

private:
    platform::Socket listener_;
    std::atomic<bool> forwarded_{false};
    std::thread thread_;
};

// The first half loses the answer to a refresh and shows that the same token can be presented
// again. The second half uses up that allowance with plain refresh calls and expects the next one
// to be refused.
TEST_F(ServiceTest, ALostRefreshAnswerIsRetriedWithinTheGraceAndKeepsTheSession) {
    ServiceProcess service(dir_ / "service.sqlite3");
    const Account account = client(service.url()).register_account("maria", "password-123");
    const std::string original = vault().load(account.id);
    // Takes what follows the last colon, as the peer needs the port alone: an address ending in
    // :8123 gives 8123.
    const int port = std::stoi(service.url().substr(service.url().rfind(':') + 1));

    {
        AnswerDroppingPeer peer(port);
        auto cut_off = client(peer.url());
        const AuthError lost = error_of([&] { cut_off.activate_account(account.id); });
        // Stops the test if the request never reached the service: the token would then be unspent
        // and the steps below would show nothing about a retry.
        ASSERT_TRUE(peer.forwarded());
        EXPECT_EQ(lost.code(), "SERVICE_UNAVAILABLE");
        EXPECT_EQ(vault().load(account.id), original);  // spent at the service, kept here
    }

    // The retry presents the spent token and gets the pair the lost answer held.
    auto retry = client(service.url());
    retry.activate_account(account.id);
    const std::string successor = vault().load(account.id);
    EXPECT_NE(successor, original);
    // With refreshing turned off, success means that the access token from the repeated answer
    // works by itself.
    EXPECT_NO_THROW(retry.request("POST", "/api/v1/auth/logout", Json::object(), {.refresh_on_unauthorized = false}));
    EXPECT_FALSE(refresh_accepted(retry, successor));  // signed out: the family is gone

    // Only once: a further copy of a spent token is reuse and ends its family.
    auto second = client(service.url());
    const Account again = second.authenticate("maria", "password-123");
    const std::string first = vault().load(again.id);
    // The same token is presented three times. The first call rotates it, the second is the one
    // repeat allowed, and the third below is reuse.
    EXPECT_TRUE(refresh_accepted(second, first));
    EXPECT_TRUE(refresh_accepted(second, first));
    // Sent directly and not through refresh_accepted, which would hide the error code.
    const AuthError reuse = error_of([&] {
        second.request("POST", "/api/v1/auth/refresh", Json{{"refresh_token", first}},
                       {.authenticated = false, .refresh_on_unauthorized = false});
    });
    EXPECT_EQ(reuse.code(), "TOKEN_REUSE_DETECTED");
}

// A start without the service must not cost the user the session: the stored token stays
// unchanged, and a later client activates the account with it.
TEST_F(ServiceTest, OfflineActivationKeepsTheTokenForTheNextTry) {
    auto service = std::make_unique<ServiceProcess>(dir_ / "service.sqlite3");
    const Account account = client(service->url()).register_account("offline_start", "password-123");
    const std::string url = service->url();
    const std::string stored = vault().load(account.id);
    const int port = std::stoi(url.substr(url.rfind(':') + 1));
    service->stop();

    auto offline = client(url);
    const AuthError error = error_of([&] { offline.activate_account(account.id); });
    EXPECT_EQ(error.code(), "CONNECTION_REFUSED");
    EXPECT_EQ(vault().load(account.id), stored);

    // The same database brings the account and its token back, and the same port makes the address
    // saved above valid again.
    ServiceProcess back(dir_ / "service.sqlite3", {"--port", std::to_string(port)});
    auto online = client(url);
    online.activate_account(account.id);
    EXPECT_EQ(online.active_account_id(), account.id);
    EXPECT_NE(vault().load(account.id), stored);
}

// Access tokens live for one second here, and the sleep of 2200 ms outlasts that before the call
// is made.
TEST_F(ServiceTest, ExpiredAccessTokenIsRefreshedAndTheCallRetried) {
    ServiceProcess service(dir_ / "service.sqlite3", {"--access-ttl", "1"});
    auto signed_in = client(service.url());
    const Account account = signed_in.register_account("petr", "password-123");
    const std::string original = signed_in.token_pair(account.id)->refresh_token;
    std::this_thread::sleep_for(2200ms);

    // The service's only authenticated call; its first attempt meets an expired access token.
    EXPECT_NO_THROW(signed_in.request("POST", "/api/v1/auth/logout", Json::object()));
    const std::string rotated = signed_in.token_pair(account.id)->refresh_token;
    // A changed refresh token proves that a refresh took place and that the first attempt was not
    // simply accepted. The next check makes sure the new one was also stored.
    EXPECT_NE(rotated, original);
    EXPECT_EQ(vault().load(account.id), rotated);
}

TEST_F(ServiceTest, ServiceErrorsReachTheCallerWithTheirFields) {
    ServiceProcess service(dir_ / "service.sqlite3");
    auto any = client(service.url());
    any.register_account("olga", "password-123");

    // Differs from the existing login only in case, so the service must compare logins without
    // regard to it.
    const AuthError duplicate = error_of([&] { any.register_account("OLGA", "password-456"); });
    EXPECT_EQ(duplicate.code(), "LOGIN_ALREADY_EXISTS");
    EXPECT_FALSE(duplicate.message().empty());

    const AuthError wrong = error_of([&] { any.authenticate("olga", "wrong-password"); });
    EXPECT_EQ(wrong.code(), "INVALID_CREDENTIALS");
    EXPECT_EQ(wrong.status_code(), 401);
    EXPECT_TRUE(wrong.request_id());

    const AuthError short_password = error_of([&] { any.register_account("nikolai", "short"); });
    // Must stop the test when the list is empty, as the next line reads its first element.
    ASSERT_FALSE(short_password.field_errors().empty());
    EXPECT_EQ(short_password.field_errors()[0].field, "password");
}

// Registering a second account does not change which one is active, and signing out the inactive
// one must leave the first with its tokens in memory and in the vault.
TEST_F(ServiceTest, TwoAccountsStaySignedInAndTheFirstStaysActive) {
    ServiceProcess service(dir_ / "service.sqlite3");
    auto both = client(service.url());
    const Account first = both.register_account("first_user", "password-123");
    const Account second = both.register_account("second_user", "password-123");
    EXPECT_EQ(both.active_account_id(), first.id);
    EXPECT_TRUE(both.token_pair(first.id));
    EXPECT_TRUE(both.token_pair(second.id));

    both.logout(second.id);
    EXPECT_EQ(both.active_account_id(), first.id);
    EXPECT_TRUE(both.token_pair(first.id));
    EXPECT_NE(vault().load(first.id), "");
}

// When the service cannot be told, the logout fails as a whole: the pair in memory, the stored
// token and the active account all stay, so the user can try again.
TEST_F(ServiceTest, LogoutWhileTheServiceIsStoppedKeepsTheSession) {
    auto service = std::make_unique<ServiceProcess>(dir_ / "service.sqlite3");
    auto signed_in = client(service->url());
    const Account account = signed_in.register_account("offline", "password-123");
    // Copied while the session is known to be good, to compare with after the failed logout.
    const auto pair = *signed_in.token_pair(account.id);
    service->stop();

    const AuthError error = error_of([&] { signed_in.logout(account.id); });
    EXPECT_EQ(error.code(), "LOGOUT_FAILED");
    EXPECT_EQ(signed_in.token_pair(account.id)->refresh_token, pair.refresh_token);
    EXPECT_EQ(vault().load(account.id), pair.refresh_token);
    EXPECT_EQ(signed_in.active_account_id(), account.id);
}

// Sends requests for the production address to a local server until the object goes.
class ProductionRouting {
public:
    ProductionRouting(int port, const fs::path& ca_file) {
        platform::testing::set_http_test_routing({{host() + ":443:127.0.0.1:" + std::to_string(port)}, ca_file.string()});
    }
    // Clears the routing for the whole process and does not restore an earlier one, so two of
    // these objects must not overlap.
    ~ProductionRouting() { platform::testing::set_http_test_routing({}); }
    ProductionRouting(const ProductionRouting&) = delete;
    ProductionRouting& operator=(const ProductionRouting&) = delete;

    static std::string host() {
        std::string host = build::PRODUCTION_API_URL;
        host = host.substr(host.find("://") + 3);
        return host.substr(0, host.find_first_of(":/"));
    }
};

TEST_F(ServiceTest, ProductionAddressIsReachedOverVerifiedHttps) {
    // Issued for the production host name, because that is the name the client checks even though
    // it is connected to the loopback address.
    const auto certificates = bexlor::test::make_test_certificates(dir_ / "tls", {ProductionRouting::host()});
    ServiceProcess service(dir_ / "service.sqlite3", {"--tls-cert", certificates.server_cert.string(), "--tls-key",
                                                  certificates.server_key.string()});
    const std::string port = service.url().substr(service.url().rfind(':') + 1);
    {
        // Lives in its own block, so its destructor has cleared the routing before the second one
        // is set up below.
        ProductionRouting routing(std::stoi(port), certificates.ca_cert);
        auto trusted = client(build::PRODUCTION_API_URL);
        EXPECT_EQ(trusted.register_account("secure_user", "password-123").login, "secure_user");
    }
    // The same server without its CA among the trusted roots.
    ProductionRouting routing(std::stoi(port), fs::path());
    auto untrusted = client(build::PRODUCTION_API_URL);
    // The account exists and the password is right, so a refusal can be put down to the
    // certificate and not to the sign-in.
    const AuthError error = error_of([&] { untrusted.authenticate("secure_user", "password-123"); });
    EXPECT_EQ(error.code(), "TLS_ERROR");
    EXPECT_EQ(error.message(), "Не удалось установить безопасное соединение с Tovane.");
}

}  // namespace
}  // namespace bexlor::accounts
