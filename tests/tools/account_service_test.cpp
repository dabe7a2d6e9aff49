#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <set>
#include <thread>

#include "platform/process.h"
#include "platform/sqlite_handles.h"
#include "platform/unique_fd.h"
#include "service_process.h"
#include "sign_in_backoff.h"
#include "test_support.h"

using namespace std::chrono_literals;
using bexlor::test::ServiceProcess;
using bexlor::test::ServiceReply;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

const std::string REGISTER = "/api/v1/auth/register";
const std::string LOGIN = "/api/v1/auth/login";
const std::string REFRESH = "/api/v1/auth/refresh";
const std::string LOGOUT = "/api/v1/auth/logout";

class AccountServiceTest : public ::testing::Test {
protected:
    fs::path db() const { return dir_ / "accounts.sqlite3"; }
    std::unique_ptr<ServiceProcess> start(const std::vector<std::string>& extra = {}) {
        return std::make_unique<ServiceProcess>(db(), extra);
    }

    bexlor::test::TempDir dir_;
};

std::string access_of(const ServiceReply& reply) {
    return reply.body["data"].value("access_token", "");
}
std::string refresh_of(const ServiceReply& reply) {
    return reply.body["data"].value("refresh_token", "");
}

::testing::AssertionResult is_success(const ServiceReply& reply) {
    if (reply.status < 200 || reply.status > 299 || !reply.body.is_object() || reply.body.value("ok", false) != true ||
        reply.request_id.empty()) {
        return ::testing::AssertionFailure() << "status " << reply.status << " body " << reply.body.dump() << " "
                                             << reply.transport_error;
    }
    return ::testing::AssertionSuccess();
}

/// The error envelope the client reads: ok false, the code, a message, and the request id twice.
::testing::AssertionResult is_error(const ServiceReply& reply, int status, const std::string& code) {
    bool envelope = reply.body.is_object() && reply.body.value("ok", true) == false &&
                    reply.body.value("code", "") == code && !reply.body.value("error", "").empty() &&
                    !reply.request_id.empty() && reply.body.value("request_id", "") == reply.request_id &&
                    reply.content_type.rfind("application/json", 0) == 0;
    if (reply.status != status || !envelope) {
        return ::testing::AssertionFailure() << "expected " << status << " " << code << ", got status "
                                             << reply.status << " body " << reply.body.dump() << " "
                                             << reply.transport_error;
    }
    return ::testing::AssertionSuccess();
}

std::vector<std::pair<std::string, std::string>> fields_of(const ServiceReply& reply) {
    std::vector<std::pair<std::string, std::string>> fields;
    for (const auto& item : reply.body.value("field_errors", json::array())) {
        fields.emplace_back(item.value("field", ""), item.value("code", ""));
    }
    return fields;
}

/// Runs one statement on the service's database; returns the first column of the first row.
std::string sql(const fs::path& path, const std::string& statement) {
    sqlite3* opened = nullptr;
    const int rc = sqlite3_open(path.c_str(), &opened);
    const bexlor::platform::SqliteConnection db(opened);
    std::string first;
    if (rc == SQLITE_OK) {
        sqlite3_busy_timeout(db.get(), 5000);
        sqlite3_exec(
            db.get(), statement.c_str(),
            [](void* out, int columns, char** values, char**) {
                auto& text = *static_cast<std::string*>(out);
                if (text.empty() && columns > 0 && values[0]) text = values[0];
                return 0;
            },
            &first, nullptr);
    }
    return first;
}

std::string cyrillic(int count) {
    std::string text;
    for (int i = 0; i < count; ++i) text += "я";
    return text;
}

TEST_F(AccountServiceTest, RegisterSignInRefreshAndLogOut) {
    auto service = start();
    auto registered = service->register_account("Ivan.Petrov_77", "correct horse");
    ASSERT_TRUE(is_success(registered));
    EXPECT_EQ(registered.status, 201);
    const json& account = registered.body["data"]["account"];
    std::string id = account.value("id", "");
    EXPECT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(account.value("login", ""), "Ivan.Petrov_77");
    EXPECT_EQ(account.value("status", ""), "active");
    auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    EXPECT_NEAR(account.value("created_at", std::int64_t{0}), now.count(), 60);
    EXPECT_FALSE(access_of(registered).empty());
    EXPECT_FALSE(refresh_of(registered).empty());

    // The login compares by its key: other letter case, full-width letters.
    auto signed_in = service->sign_in("ＩＶＡＮ.petrov_77", "correct horse");
    ASSERT_TRUE(is_success(signed_in));
    EXPECT_EQ(signed_in.body["data"]["account"].value("id", ""), id);
    EXPECT_EQ(signed_in.body["data"]["account"].value("login", ""), "Ivan.Petrov_77");

    auto refreshed = service->refresh(refresh_of(signed_in));
    ASSERT_TRUE(is_success(refreshed));
    EXPECT_NE(access_of(refreshed), access_of(signed_in));
    EXPECT_NE(refresh_of(refreshed), refresh_of(signed_in));

    EXPECT_TRUE(is_success(service->log_out(access_of(refreshed), refresh_of(refreshed))));
    EXPECT_TRUE(is_error(service->refresh(refresh_of(refreshed)), 401, "TOKEN_REVOKED"));
    EXPECT_TRUE(is_error(service->log_out(access_of(refreshed), refresh_of(refreshed)), 401, "TOKEN_REVOKED"));
    // The registration's own session is another family and lives on.
    EXPECT_TRUE(is_success(service->refresh(refresh_of(registered))));
}

TEST_F(AccountServiceTest, ReusedRefreshTokenRevokesItsWholeFamily) {
    auto service = start();
    auto first = service->register_account("reuse.victim", "password-1");
    auto other_device = service->sign_in("reuse.victim", "password-1");
    ASSERT_TRUE(is_success(first));
    ASSERT_TRUE(is_success(other_device));

    auto second = service->refresh(refresh_of(first));
    auto third = service->refresh(refresh_of(second));
    ASSERT_TRUE(is_success(second));
    ASSERT_TRUE(is_success(third));

    // A copy of a spent token turns up: everything issued from that sign-in is void.
    EXPECT_TRUE(is_error(service->refresh(refresh_of(first)), 401, "TOKEN_REUSE_DETECTED"));
    EXPECT_TRUE(is_error(service->refresh(refresh_of(third)), 401, "TOKEN_REVOKED"));
    EXPECT_TRUE(is_error(service->log_out(access_of(third), refresh_of(third)), 401, "TOKEN_REVOKED"));
    EXPECT_TRUE(is_error(service->refresh(refresh_of(second)), 401, "TOKEN_REVOKED"));

    EXPECT_TRUE(is_success(service->refresh(refresh_of(other_device))));
}

TEST_F(AccountServiceTest, AccessTokensExpireAndRefreshIssuesFreshOnes) {
    auto service = start({"--access-ttl", "3"});
    auto registered = service->register_account("short.lived", "password-1");
    ASSERT_TRUE(is_success(registered));
    EXPECT_EQ(registered.body["data"].value("expires_in", 0), 3);
    std::this_thread::sleep_for(4s);
    EXPECT_TRUE(is_error(service->log_out(access_of(registered), refresh_of(registered)), 401, "TOKEN_EXPIRED"));
    auto refreshed = service->refresh(refresh_of(registered));
    ASSERT_TRUE(is_success(refreshed));
    EXPECT_TRUE(is_success(service->log_out(access_of(refreshed), refresh_of(refreshed))));
}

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
    EXPECT_TRUE(is_success(service->log_out(access_of(registered), refresh_of(other))));
    EXPECT_TRUE(is_success(service->refresh(refresh_of(other))));
    EXPECT_TRUE(is_error(service->refresh(refresh_of(registered)), 401, "TOKEN_REVOKED"));
}

TEST_F(AccountServiceTest, AJustSpentRefreshTokenGetsTheSamePairOnceMore) {
    auto service = start({"--refresh-grace", "2"});
    auto registered = service->register_account("lost.answer", "password-1");
    ASSERT_TRUE(is_success(registered));
    auto rotated = service->refresh(refresh_of(registered));
    ASSERT_TRUE(is_success(rotated));
    // The answer was lost: the same token again gets the very same pair, not a new family member.
    auto replayed = service->refresh(refresh_of(registered));
    ASSERT_TRUE(is_success(replayed));
    EXPECT_EQ(access_of(replayed), access_of(rotated));
    EXPECT_EQ(refresh_of(replayed), refresh_of(rotated));
    // Only once.
    EXPECT_TRUE(is_error(service->refresh(refresh_of(registered)), 401, "TOKEN_REUSE_DETECTED"));
    EXPECT_TRUE(is_error(service->refresh(refresh_of(rotated)), 401, "TOKEN_REVOKED"));

    // A successor in use means the answer did arrive: a copy of its predecessor is reuse.
    auto used = service->sign_in("lost.answer", "password-1");
    auto next = service->refresh(refresh_of(used));
    ASSERT_TRUE(is_success(service->refresh(refresh_of(next))));
    EXPECT_TRUE(is_error(service->refresh(refresh_of(used)), 401, "TOKEN_REUSE_DETECTED"));

    // After the grace the spent token is reuse as before.
    auto late = service->sign_in("lost.answer", "password-1");
    ASSERT_TRUE(is_success(service->refresh(refresh_of(late))));
    std::this_thread::sleep_for(3500ms);
    EXPECT_TRUE(is_error(service->refresh(refresh_of(late)), 401, "TOKEN_REUSE_DETECTED"));
}

/// A socket connected to the service from the loopback address `source`.
bexlor::platform::UniqueFd connect_from(const std::string& source, int port) {
    bexlor::platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    ::inet_pton(AF_INET, source.c_str(), &address.sin_addr);
    if (fd.get() < 0 || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        throw std::runtime_error("cannot bind to " + source);
    }
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        throw std::runtime_error("cannot connect");
    }
    timeval limit{30, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    return fd;
}

std::string request_text(const std::string& path, const std::string& body) {
    return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

/// The status of a sign-in sent from the loopback address `source`; 0 without an answer.
int sign_in_status_from(const std::string& source, int port, const std::string& login, const std::string& password) {
    const auto fd = connect_from(source, port);
    const std::string request = request_text(LOGIN, json({{"login", login}, {"password", password}}).dump());
    std::string reply;
    if (::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
        char buffer[4096];
        for (ssize_t got; (got = ::recv(fd.get(), buffer, sizeof(buffer), 0)) > 0;) reply.append(buffer, static_cast<std::size_t>(got));
    }
    return reply.rfind("HTTP/1.1 ", 0) == 0 ? std::stoi(reply.substr(9, 3)) : 0;
}

TEST_F(AccountServiceTest, WrongPasswordsFromOneAddressDoNotLockTheLoginOutElsewhere) {
    auto service = start();
    ASSERT_TRUE(is_success(service->register_account("target", "right-password")));
    std::vector<int> statuses;
    for (int i = 0; i < 12; ++i) {
        statuses.push_back(sign_in_status_from("127.0.0.3", service->port(), "target", "guess-" + std::to_string(i)));
    }
    for (int status : statuses) EXPECT_TRUE(status == 401 || status == 429) << status;
    EXPECT_EQ(statuses.front(), 401);
    // The guessing address waits, even with the right password; the owner elsewhere does not.
    EXPECT_EQ(sign_in_status_from("127.0.0.3", service->port(), "target", "right-password"), 429);
    EXPECT_EQ(sign_in_status_from("127.0.0.4", service->port(), "target", "right-password"), 200);
    EXPECT_TRUE(is_success(service->sign_in("target", "right-password")));
}

TEST_F(AccountServiceTest, SlowSendersHoldNoWorkerAndAreCutOffAtTheRequestDeadline) {
    constexpr int SLOW = 20;
    auto service = start({"--request-timeout", "8"});
    ASSERT_TRUE(is_success(service->register_account("prompt.user", "password-1")));

    // Twenty clients trickle one request byte a second, more than the eight workers.
    const std::string request = request_text(LOGIN, json({{"login", "prompt.user"}, {"password", "x"}}).dump());
    std::atomic<int> cut_off{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> slow;
    for (int i = 0; i < SLOW; ++i) {
        slow.emplace_back([&] {
            const auto fd = connect_from("127.0.0.1", service->port());
            for (std::size_t sent = 0; sent < request.size() && !stop; ++sent) {
                if (::send(fd.get(), &request[sent], 1, MSG_NOSIGNAL) != 1) {
                    ++cut_off;
                    break;
                }
                std::this_thread::sleep_for(1s);
            }
        });
    }
    std::this_thread::sleep_for(1500ms);

    auto client = service->client();
    client.set_read_timeout(5);
    auto prompt = ServiceProcess::reply_of(
        client.Post(LOGIN, json({{"login", "prompt.user"}, {"password", "password-1"}}).dump(), "application/json"));
    EXPECT_TRUE(is_success(prompt));
    EXPECT_EQ(cut_off, 0);

    // Every slow request is dropped once its deadline has passed, long before it would end.
    for (int i = 0; i < 300 && cut_off < SLOW; ++i) std::this_thread::sleep_for(100ms);
    stop = true;
    for (auto& thread : slow) thread.join();
    EXPECT_EQ(cut_off, SLOW);
}

TEST(SignInBackoff, WaitsGrowAfterTheFreeAttemptsAndSuccessForgives) {
    auto now = std::chrono::steady_clock::time_point{} + 1h;
    bexlor::account_service::SignInBackoff backoff(3, 60s, [&] { return now; });
    for (int i = 0; i < 3; ++i) EXPECT_EQ(backoff.acquire("key"), std::nullopt);
    EXPECT_EQ(backoff.acquire("key"), 1);
    EXPECT_EQ(backoff.acquire("other"), std::nullopt);
    std::vector<int> waits = {1};
    for (int i = 0; i < 7; ++i) {
        now += std::chrono::seconds(waits.back());  // the attempt after a wait doubles the next one
        EXPECT_EQ(backoff.acquire("key"), std::nullopt);
        waits.push_back(backoff.acquire("key").value_or(0));
    }
    EXPECT_EQ(waits, (std::vector<int>{1, 2, 4, 8, 16, 32, 60, 60}));
    // Quiet for the longest wait after the last one: a fresh start.
    now += 120s;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(backoff.acquire("key"), std::nullopt);
    backoff.succeeded("key");
    for (int i = 0; i < 3; ++i) EXPECT_EQ(backoff.acquire("key"), std::nullopt);
}

TEST_F(AccountServiceTest, RegistrationNamesEveryBadField) {
    struct Case {
        std::string login;
        std::string password;
        std::string code;
        std::vector<std::pair<std::string, std::string>> fields;
    };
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
    for (const auto& c : cases) {
        SCOPED_TRACE(c.login + " / " + c.password);
        auto reply = service->register_account(c.login, c.password);
        EXPECT_TRUE(is_error(reply, 422, c.code));
        EXPECT_EQ(fields_of(reply), c.fields);
    }

    auto too_short = service->register_account("ab", "password-1");
    const json& field = too_short.body["field_errors"][0];
    EXPECT_EQ(field.value("message", ""), "Логин должен содержать не менее 3 символов.");
    EXPECT_EQ(field["constraints"], json({{"min_length", 3}}));
    auto bad_characters = service->register_account("a b c", "password-1");
    EXPECT_EQ(bad_characters.body["field_errors"][0].value("message", ""),
              "В логине можно использовать буквы, цифры и символы _ - . @ +.");

    // Limits count code points, not bytes: 64 two-byte letters and an 8-letter Cyrillic password.
    EXPECT_TRUE(is_success(service->register_account(cyrillic(64), "пароль12")));
    // Signing in judges short passwords by the credentials alone.
    EXPECT_TRUE(is_error(service->sign_in(cyrillic(64), "пар"), 401, "INVALID_CREDENTIALS"));
}

TEST_F(AccountServiceTest, LoginsAreUniqueByTheirKey) {
    auto service = start();
    ASSERT_TRUE(is_success(service->register_account("Strasse", "password-1")));
    auto taken = service->register_account("  ＳＴＲＡＳＳＥ ", "password-2");
    EXPECT_TRUE(is_error(taken, 409, "LOGIN_ALREADY_EXISTS"));
    EXPECT_EQ(fields_of(taken), (std::vector<std::pair<std::string, std::string>>{{"login", "LOGIN_ALREADY_EXISTS"}}));
    // Full case folding: ß and ss are one key.
    EXPECT_TRUE(is_error(service->register_account("straße", "password-2"), 409, "LOGIN_ALREADY_EXISTS"));
    EXPECT_TRUE(is_success(service->sign_in("STRASSE", "password-1")));
    EXPECT_TRUE(is_error(service->sign_in("strasse", "password-2"), 401, "INVALID_CREDENTIALS"));
    EXPECT_TRUE(is_error(service->sign_in("nobody.here", "password-1"), 401, "INVALID_CREDENTIALS"));
}

TEST_F(AccountServiceTest, FailedSignInsMakeTheirAddressWaitForThatLogin) {
    auto service = start({"--login-attempts", "3", "--rate-window", "60"});
    ASSERT_TRUE(is_success(service->register_account("victim", "right-password")));
    ASSERT_TRUE(is_success(service->register_account("bystander", "right-password")));
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(is_error(service->sign_in("victim", "guess-" + std::to_string(i)), 401, "INVALID_CREDENTIALS"));
    }
    // Even the right password waits now, so guessing cannot go on.
    auto limited = service->sign_in("VICTIM", "right-password");
    EXPECT_TRUE(is_error(limited, 429, "RATE_LIMITED"));
    ASSERT_FALSE(limited.retry_after.empty());
    EXPECT_EQ(limited.retry_after.find_first_not_of("0123456789"), std::string::npos);
    int wait = std::stoi(limited.retry_after);
    EXPECT_GE(wait, 1);
    EXPECT_LE(wait, 60);

    // Other logins are not affected, and successful sign-ins never use up the allowance.
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(is_success(service->sign_in("bystander", "right-password")));
}

TEST_F(AccountServiceTest, SignInWorksAgainAfterRetryAfter) {
    auto service = start({"--login-attempts", "1", "--rate-window", "2"});
    ASSERT_TRUE(is_success(service->register_account("patient", "right-password")));
    EXPECT_TRUE(is_error(service->sign_in("patient", "wrong-password"), 401, "INVALID_CREDENTIALS"));
    auto limited = service->sign_in("patient", "right-password");
    ASSERT_TRUE(is_error(limited, 429, "RATE_LIMITED"));
    int wait = std::stoi(limited.retry_after);
    ASSERT_GE(wait, 1);
    ASSERT_LE(wait, 2);
    std::this_thread::sleep_for(std::chrono::seconds(wait) + 100ms);
    EXPECT_TRUE(is_success(service->sign_in("patient", "right-password")));
}

TEST_F(AccountServiceTest, AttemptsFromOneAddressAreRateLimited) {
    auto service = start({"--address-attempts", "4", "--login-attempts", "0", "--rate-window", "60"});
    ASSERT_TRUE(is_success(service->register_account("first.user", "password-1")));
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(is_success(service->sign_in("first.user", "password-1")));
    auto limited_sign_in = service->sign_in("first.user", "password-1");
    EXPECT_TRUE(is_error(limited_sign_in, 429, "RATE_LIMITED"));
    EXPECT_FALSE(limited_sign_in.retry_after.empty());
    EXPECT_TRUE(is_error(service->register_account("second.user", "password-1"), 429, "RATE_LIMITED"));
}

TEST_F(AccountServiceTest, RestartKeepsAccountsAndSessionsAndStoresNoSecrets) {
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
        keeper_refresh = refresh_of(rotated);
        blocked_refresh = refresh_of(blocked);
        for (const auto* reply : {&keeper, &blocked, &rotated}) {
            secrets.push_back(access_of(*reply));
            secrets.push_back(refresh_of(*reply));
        }
        EXPECT_EQ(service->stop(), 0);
    }

    for (const auto& entry : fs::directory_iterator(dir_.path())) {
        std::string bytes = bexlor::test::read_file(entry.path());
        for (const auto& secret : secrets) {
            EXPECT_EQ(bytes.find(secret), std::string::npos) << entry.path() << " holds " << secret;
        }
    }
    EXPECT_EQ(fs::status(db()).permissions() & (fs::perms::group_all | fs::perms::others_all), fs::perms::none);

    sql(db(), "UPDATE accounts SET status = 'blocked' WHERE login = 'blocked.user'");

    // A new hash cost applies to old accounts at their next sign-in.
    auto service = start({"--pbkdf2-iterations", "2000"});
    const std::string keeper_hash = "SELECT password_hash FROM accounts WHERE login = 'keeper'";
    EXPECT_EQ(sql(db(), keeper_hash).rfind("pbkdf2-sha256$1000$", 0), 0u);
    auto again = service->sign_in("keeper", "keeper-password");
    ASSERT_TRUE(is_success(again));
    EXPECT_EQ(again.body["data"]["account"].value("id", ""), keeper_id);
    EXPECT_EQ(sql(db(), keeper_hash).rfind("pbkdf2-sha256$2000$", 0), 0u);
    EXPECT_TRUE(is_success(service->sign_in("keeper", "keeper-password")));
    EXPECT_TRUE(is_success(service->refresh(keeper_refresh)));
    EXPECT_TRUE(is_error(service->register_account("KEEPER", "password-3"), 409, "LOGIN_ALREADY_EXISTS"));
    EXPECT_TRUE(is_error(service->sign_in("blocked.user", "blocked-password"), 403, "ACCOUNT_BLOCKED"));
    EXPECT_TRUE(is_error(service->refresh(blocked_refresh), 403, "ACCOUNT_BLOCKED"));
}

TEST_F(AccountServiceTest, ConcurrentSignInsSucceedOrAreRateLimited) {
    constexpr int ACCOUNTS = 20;
    constexpr int SIGN_INS = 200;
    constexpr int ADDRESS_LIMIT = 150;
    auto service = start({"--address-attempts", std::to_string(ADDRESS_LIMIT), "--rate-window", "600"});
    std::vector<std::string> ids;
    for (int i = 0; i < ACCOUNTS; ++i) {
        auto reply = service->register_account("crowd." + std::to_string(i), "password-" + std::to_string(i));
        ASSERT_TRUE(is_success(reply));
        ids.push_back(reply.body["data"]["account"].value("id", ""));
    }

    std::vector<ServiceReply> replies(SIGN_INS);
    std::latch ready(SIGN_INS);
    std::vector<std::thread> threads;
    for (int i = 0; i < SIGN_INS; ++i) {
        threads.emplace_back([&, i] {
            int n = i % ACCOUNTS;
            ready.arrive_and_wait();
            replies[static_cast<std::size_t>(i)] =
                service->sign_in("crowd." + std::to_string(n), "password-" + std::to_string(n));
        });
    }
    for (auto& thread : threads) thread.join();

    int succeeded = 0;
    std::set<std::string> access_tokens;
    for (int i = 0; i < SIGN_INS; ++i) {
        const auto& reply = replies[static_cast<std::size_t>(i)];
        SCOPED_TRACE("sign-in " + std::to_string(i));
        if (reply.status == 429) {
            EXPECT_TRUE(is_error(reply, 429, "RATE_LIMITED"));
            EXPECT_FALSE(reply.retry_after.empty());
            continue;
        }
        ASSERT_TRUE(is_success(reply));
        EXPECT_EQ(reply.body["data"]["account"].value("id", ""), ids[static_cast<std::size_t>(i % ACCOUNTS)]);
        access_tokens.insert(access_of(reply));
        ++succeeded;
    }
    // The address allowance is spent exactly: no attempt slipped through, none was lost.
    EXPECT_EQ(succeeded, ADDRESS_LIMIT - ACCOUNTS);
    EXPECT_EQ(access_tokens.size(), static_cast<std::size_t>(succeeded));
}

TEST_F(AccountServiceTest, HostileRequestsGetErrorEnvelopesAndServiceGoesOn) {
    struct Case {
        std::string name;
        std::string path;
        std::string body;
        int status;
        std::string code;
        std::string field;
    };
    const std::string nested = std::string(5000, '[') + std::string(5000, ']');
    const std::vector<Case> cases = {
        {"truncated JSON", LOGIN, R"({"login": "someone", )", 400, "INVALID_JSON", ""},
        {"empty body", LOGIN, "", 400, "INVALID_JSON", ""},
        {"invalid UTF-8", REGISTER, "{\"login\": \"ab\xff\xfe\", \"password\": \"password-1\"}", 400,
         "INVALID_JSON", ""},
        {"array instead of object", LOGIN, "[1, 2]", 400, "INVALID_REQUEST", ""},
        {"deeply nested arrays", REGISTER, nested, 400, "INVALID_REQUEST", ""},
        {"login of wrong type", LOGIN, R"({"login": 123, "password": "password-1"})", 422, "INVALID_TYPE", "login"},
        {"password of wrong type", REGISTER, R"({"login": "someone", "password": {"a": 1}})", 422, "INVALID_TYPE",
         "password"},
        {"very long login", REGISTER, json({{"login", std::string(6000, 'l')}, {"password", "password-1"}}).dump(),
         422, "LOGIN_TOO_LONG", "login"},
        {"very long password", LOGIN, json({{"login", "someone"}, {"password", std::string(6000, 'p')}}).dump(),
         422, "PASSWORD_TOO_LONG", "password"},
        {"refresh token of wrong type", REFRESH, R"({"refresh_token": []})", 422, "INVALID_TYPE", "refresh_token"},
        {"missing refresh token", REFRESH, "{}", 422, "TOKEN_REQUIRED", "refresh_token"},
        {"unknown refresh token", REFRESH, R"({"refresh_token": "forged"})", 401, "UNAUTHORIZED", ""},
        {"unknown path", "/api/v1/auth/unknown", "{}", 404, "NOT_FOUND", ""},
        {"body over the limit", REGISTER, json({{"login", std::string(64 * 1024, 'x')}}).dump(), 413,
         "PAYLOAD_TOO_LARGE", ""},
    };
    auto service = start();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto reply = service->post(c.path, c.body);
        EXPECT_TRUE(is_error(reply, c.status, c.code));
        if (!c.field.empty()) {
            ASSERT_EQ(reply.body["field_errors"].size(), 1u);
            EXPECT_EQ(reply.body["field_errors"][0].value("field", ""), c.field);
        }
    }

    auto client = service->client();
    EXPECT_TRUE(is_error(ServiceProcess::reply_of(client.Get(LOGIN)), 405, "METHOD_NOT_ALLOWED"));

    // A chunked body announces no length: it is dropped past the limit instead of piling up.
    std::size_t offered = 0;
    auto chunked = ServiceProcess::reply_of(client.Post(
        REGISTER,
        [&offered](std::size_t, httplib::DataSink& sink) {
            static const std::string chunk(64 * 1024, 'x');
            if (offered >= 8u * 1024 * 1024) {
                sink.done();
                return true;
            }
            offered += chunk.size();
            return sink.write(chunk.data(), chunk.size());
        },
        "application/json"));
    EXPECT_TRUE(is_error(chunked, 413, "PAYLOAD_TOO_LARGE"));

    EXPECT_TRUE(is_success(service->register_account("still.serving", "password-1")));
}

TEST_F(AccountServiceTest, ServesHttpsWithTheGivenCertificate) {
    auto openssl = bexlor::test::find_program("openssl");
    if (openssl.empty()) GTEST_SKIP() << "openssl is not installed";
    auto cert = dir_ / "cert.pem";
    auto key = dir_ / "key.pem";
    bexlor::platform::ProcessOptions quiet;
    quiet.std_err = bexlor::platform::StdStream::Discard;
    auto make_cert = bexlor::platform::Process::start(
        {openssl.string(), "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
         "-keyout", key.string(), "-out", cert.string(), "-days", "1", "-subj", "/CN=127.0.0.1", "-addext",
         "subjectAltName=IP:127.0.0.1"},
        quiet);
    ASSERT_EQ(make_cert.wait(60s), 0);

    auto service = start({"--tls-cert", cert.string(), "--tls-key", key.string()});
    httplib::SSLClient client("127.0.0.1", service->port());
    client.set_ca_cert_path(cert.string());
    client.enable_server_certificate_verification(true);
    client.set_connection_timeout(10);
    client.set_read_timeout(30);
    json body = {{"login", "tls.user"}, {"password", "password-1"}};
    auto reply = ServiceProcess::reply_of(client.Post(REGISTER, body.dump(), "application/json"));
    EXPECT_TRUE(is_success(reply));
}

TEST_F(AccountServiceTest, BadCommandLinesStopBeforeServing) {
    struct Case {
        std::vector<std::string> args;
        int exit_code;
    };
    auto db_path = db().string();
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
        std::vector<std::string> argv = {ServiceProcess::executable().string()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(::testing::PrintToString(c.args));
        auto process = bexlor::platform::Process::start(argv, quiet);
        int status = -1;
        try {
            status = process.wait(30s);
        } catch (const bexlor::platform::ProcessTimeout&) {
            process.kill();
            process.wait(5s);
        }
        EXPECT_EQ(status, c.exit_code);
    }
}

}  // namespace
