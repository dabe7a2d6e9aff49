// The reference account service under guessing, floods, slow senders and hostile requests.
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

#include "platform/unique_fd.h"
#include "sign_in_backoff.h"
#include "wait_until.h"

#include "account_service_fixture.h"

using namespace std::chrono_literals;

namespace account_service_test {
namespace {

/// A socket connected to the service from the loopback address `source`.
bexlor::platform::UniqueFd connect_from(const std::string& source, int port) {
    // UniqueFd owns the socket from here on, so the throws below do not leak it.
    bexlor::platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    ::inet_pton(AF_INET, source.c_str(), &address.sin_addr);
    // Binding before connecting fixes the address the service sees as its peer, which lets one
    // machine act as several clients. The port is still 0 here, so the kernel chooses the source
    // port.
    if (fd.get() < 0 || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        throw std::runtime_error("cannot bind to " + source);
    }
    // The same structure now becomes the destination: the family stays, port and address are
    // overwritten.
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        throw std::runtime_error("cannot connect");
    }
    // A service that never answers makes recv fail after 30 seconds instead of hanging the test.
    timeval limit{30, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    return fd;
}

// "Connection: close" asks the service to end the connection after its reply, which is what lets
// sign_in_status_from read until the end of the stream instead of parsing a length.
std::string request_text(const std::string& path, const std::string& body) {
    return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

/// The status of a sign-in sent from the loopback address `source`; 0 without an answer.
int sign_in_status_from(const std::string& source, int port, const std::string& login, const std::string& password) {
    const auto fd = connect_from(source, port);
    const std::string request = request_text(LOGIN, json({{"login", login}, {"password", password}}).dump());
    std::string reply;
    // MSG_NOSIGNAL turns a write to a closed connection into an error; without it SIGPIPE would
    // end the whole test program.
    if (::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
        char buffer[4096];
        // Ends on 0, when the service has closed, or on -1, for a timeout or error; what arrived
        // before that is kept.
        for (ssize_t got; (got = ::recv(fd.get(), buffer, sizeof(buffer), 0)) > 0;) reply.append(buffer, static_cast<std::size_t>(got));
    }
    // The prefix is nine characters long, so the three digits after it are the status: "HTTP/1.1
    // 429 ..." gives 429.
    return reply.rfind("HTTP/1.1 ", 0) == 0 ? std::stoi(reply.substr(9, 3)) : 0;
}

TEST_F(AccountServiceTest, WrongPasswordsFromOneAddressDoNotLockTheLoginOutElsewhere) {
    auto service = start();
    ASSERT_TRUE(is_success(service->register_account("target", "right-password")));
    std::vector<int> statuses;
    for (int i = 0; i < 12; ++i) {
        statuses.push_back(sign_in_status_from("127.0.0.3", service->port(), "target", "guess-" + std::to_string(i)));
    }
    // Only the first guess has a fixed result. A later one may be refused, or be admitted and fail
    // with 401 if a wait has run out by then.
    for (int status : statuses) EXPECT_TRUE(status == 401 || status == 429) << status;
    EXPECT_EQ(statuses.front(), 401);
    // The guessing address waits, even with the right password; the owner elsewhere does not.
    EXPECT_EQ(sign_in_status_from("127.0.0.3", service->port(), "target", "right-password"), 429);
    EXPECT_EQ(sign_in_status_from("127.0.0.4", service->port(), "target", "right-password"), 200);
    EXPECT_TRUE(is_success(service->sign_in("target", "right-password")));
}

TEST_F(AccountServiceTest, SlowSendersHoldNoWorkerAndAreCutOffAtTheRequestDeadline) {
    constexpr int SLOW = 20;
    // The request is over 140 bytes, so at one byte a second it would take more than 140 seconds
    // to send, far beyond this deadline of 8.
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
                // The first send after the service closes can still succeed locally, so a cut-off
                // may be noticed a byte or two late. The 30 second wait below leaves room for
                // that.
                if (::send(fd.get(), &request[sent], 1, MSG_NOSIGNAL) != 1) {
                    ++cut_off;
                    break;
                }
                std::this_thread::sleep_for(1s);
            }
        });
    }
    // Gives the slow clients time to connect and send their first bytes, so the normal sign-in
    // below competes with them.
    std::this_thread::sleep_for(1500ms);

    auto client = service->client();
    // Shorter than the request deadline: a sign-in that got its turn only after the slow requests
    // were dropped would fail here.
    client.set_read_timeout(5);
    auto prompt = ServiceProcess::reply_of(
        client.Post(LOGIN, json({{"login", "prompt.user"}, {"password", "password-1"}}).dump(), "application/json"));
    // EXPECT, not ASSERT: an early return would destroy threads that are not joined yet, and that
    // terminates the program.
    EXPECT_TRUE(is_success(prompt));
    // Still zero, so the reply came while no slow client had noticed a cut-off.
    EXPECT_EQ(cut_off, 0);

    // Every slow request is dropped once its deadline has passed, long before it would end.
    bexlor::test::wait_until([&] { return cut_off >= SLOW; }, 30s, 100ms);
    // Set before joining, so that a client which was not cut off stops after its current pause
    // instead of sending the rest of its request.
    stop = true;
    for (auto& thread : slow) thread.join();
    EXPECT_EQ(cut_off, SLOW);
}

TEST(SignInBackoff, WaitsGrowAfterTheFreeAttemptsAndSuccessForgives) {
    auto now = std::chrono::steady_clock::time_point{} + 1h;
    // Three free attempts and a longest wait of 60 seconds. The clock lambda reads now by
    // reference, so moving now moves the time the object sees and the test never sleeps.
    bexlor::account_service::SignInBackoff backoff(3, 60s, [&] { return now; });
    for (int i = 0; i < 3; ++i) EXPECT_EQ(backoff.acquire("key"), std::nullopt);
    // A refusal returns the seconds left to wait; nullopt means the attempt may go ahead.
    EXPECT_EQ(backoff.acquire("key"), 1);
    EXPECT_EQ(backoff.acquire("other"), std::nullopt);
    std::vector<int> waits = {1};
    for (int i = 0; i < 7; ++i) {
        now += std::chrono::seconds(waits.back());  // the attempt after a wait doubles the next one
        EXPECT_EQ(backoff.acquire("key"), std::nullopt);
        // Asked again at the same instant, so it must be refused with the next wait. An attempt
        // wrongly admitted is stored as 0 and fails the comparison below.
        waits.push_back(backoff.acquire("key").value_or(0));
    }
    // Round one moves the clock 1 second, is admitted and then told to wait 2; the later rounds
    // give 4, 8, 16 and 32. Round six would reach 64 but is capped at 60, and round seven stays
    // there.
    EXPECT_EQ(waits, (std::vector<int>{1, 2, 4, 8, 16, 32, 60, 60}));
    // Quiet for the longest wait after the last one: a fresh start.
    now += 120s;
    // The 120 seconds cover the 60 second wait still running and 60 more of quiet. These calls use
    // up all three free attempts again.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(backoff.acquire("key"), std::nullopt);
    backoff.succeeded("key");
    // The clock has not moved, so without the success the first of these would be refused, as the
    // fourth attempt was at the start.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(backoff.acquire("key"), std::nullopt);
}

TEST_F(AccountServiceTest, FailedSignInsMakeTheirAddressWaitForThatLogin) {
    auto service = start({"--login-attempts", "3", "--rate-window", "60"});
    ASSERT_TRUE(is_success(service->register_account("victim", "right-password")));
    // Both logins are used from the same address, so this account shows that the wait belongs to
    // the login and address together.
    ASSERT_TRUE(is_success(service->register_account("bystander", "right-password")));
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(is_error(service->sign_in("victim", "guess-" + std::to_string(i)), 401, "INVALID_CREDENTIALS"));
    }
    // Even the right password waits now, so guessing cannot go on.
    auto limited = service->sign_in("VICTIM", "right-password");
    // The login is written in capitals here: a change of case must not earn a guesser a fresh
    // allowance.
    EXPECT_TRUE(is_error(limited, 429, "RATE_LIMITED"));
    // Has to stop the test when empty, because stoi below throws on empty text.
    ASSERT_FALSE(limited.retry_after.empty());
    // Digits only: the header gives seconds, not the HTTP date form.
    EXPECT_EQ(limited.retry_after.find_first_not_of("0123456789"), std::string::npos);
    int wait = std::stoi(limited.retry_after);
    EXPECT_GE(wait, 1);
    // The rate window set above is the longest wait.
    EXPECT_LE(wait, 60);

    // Other logins are not affected, and successful sign-ins never use up the allowance.
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(is_success(service->sign_in("bystander", "right-password")));
}

TEST_F(AccountServiceTest, SignInWorksAgainAfterRetryAfter) {
    // One free attempt and a window of 2 seconds keep the wait short enough to sit out in real
    // time.
    auto service = start({"--login-attempts", "1", "--rate-window", "2"});
    ASSERT_TRUE(is_success(service->register_account("patient", "right-password")));
    EXPECT_TRUE(is_error(service->sign_in("patient", "wrong-password"), 401, "INVALID_CREDENTIALS"));
    auto limited = service->sign_in("patient", "right-password");
    ASSERT_TRUE(is_error(limited, 429, "RATE_LIMITED"));
    int wait = std::stoi(limited.retry_after);
    ASSERT_GE(wait, 1);
    ASSERT_LE(wait, 2);
    // The margin keeps the retry from arriving just before the wait ends.
    std::this_thread::sleep_for(std::chrono::seconds(wait) + 100ms);
    EXPECT_TRUE(is_success(service->sign_in("patient", "right-password")));
}

TEST_F(AccountServiceTest, AttemptsFromOneAddressAreRateLimited) {
    // The registration takes one of the four attempts and three sign-ins take the rest, so the
    // fourth sign-in is refused. Successful requests count against this limit, unlike the one for
    // each login.
    auto service = start({"--address-attempts", "4", "--login-attempts", "0", "--rate-window", "60"});
    ASSERT_TRUE(is_success(service->register_account("first.user", "password-1")));
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(is_success(service->sign_in("first.user", "password-1")));
    auto limited_sign_in = service->sign_in("first.user", "password-1");
    EXPECT_TRUE(is_error(limited_sign_in, 429, "RATE_LIMITED"));
    EXPECT_FALSE(limited_sign_in.retry_after.empty());
    // A login not used before is refused too, since registrations and sign-ins draw on the same
    // address allowance.
    EXPECT_TRUE(is_error(service->register_account("second.user", "password-1"), 429, "RATE_LIMITED"));
}

TEST_F(AccountServiceTest, ConcurrentSignInsSucceedOrAreRateLimited) {
    constexpr int ACCOUNTS = 20;
    constexpr int SIGN_INS = 200;
    // The 20 registrations leave 130 of these for sign-ins, so 70 of the 200 must be refused. The
    // 600 second window is there so that no allowance comes back during the run.
    constexpr int ADDRESS_LIMIT = 150;
    auto service = start({"--address-attempts", std::to_string(ADDRESS_LIMIT), "--rate-window", "600"});
    std::vector<std::string> ids;
    for (int i = 0; i < ACCOUNTS; ++i) {
        auto reply = service->register_account("crowd." + std::to_string(i), "password-" + std::to_string(i));
        ASSERT_TRUE(is_success(reply));
        ids.push_back(reply.body["data"]["account"].value("id", ""));
    }

    // Sized in advance so that each thread writes only its own element and needs no lock; growing
    // the vector from the threads would be a data race.
    std::vector<ServiceReply> replies(SIGN_INS);
    std::latch ready(SIGN_INS);
    std::vector<std::thread> threads;
    for (int i = 0; i < SIGN_INS; ++i) {
        threads.emplace_back([&, i] {
            int n = i % ACCOUNTS;
            // Holds every thread until all 200 have arrived, so that the sign-ins overlap instead
            // of following the order in which the threads were created.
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
        // Each account gets ten sign-ins at about the same time, so a reply mixed up between
        // requests would show here as another account's id.
        EXPECT_EQ(reply.body["data"]["account"].value("id", ""), ids[static_cast<std::size_t>(i % ACCOUNTS)]);
        access_tokens.insert(access_of(reply));
        ++succeeded;
    }
    // The address allowance is spent exactly: no attempt slipped through, none was lost.
    EXPECT_EQ(succeeded, ADDRESS_LIMIT - ACCOUNTS);
    // The set drops duplicates, so equal counts mean that no two sign-ins were given the same
    // access token.
    EXPECT_EQ(access_tokens.size(), static_cast<std::size_t>(succeeded));
}

TEST_F(AccountServiceTest, HostileRequestsGetErrorEnvelopesAndServiceGoesOn) {
    struct Case {
        std::string name;
        std::string path;
        std::string body;
        int status;
        std::string code;
        // Empty when the error concerns the request as a whole; the loop then skips the
        // field_errors check.
        std::string field;
    };
    // Valid JSON, only very deep: it has to be refused for not being an object, with
    // INVALID_REQUEST, not as a syntax error.
    const std::string nested = std::string(5000, '[') + std::string(5000, ']');
    // The expected status shows how far a request gets: 400 when the body is not a JSON object,
    // 422 when a field is missing or unsuitable, 401 when a well-formed token is unknown, and 413
    // when the body is too large.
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
    // One process takes all the cases in turn, so damage done by one would show in those after it.
    auto service = start();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto reply = service->post(c.path, c.body);
        EXPECT_TRUE(is_error(reply, c.status, c.code));
        if (!c.field.empty()) {
            // Must hold before the element is read on the next line.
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
            // Ends the upload normally after 128 chunks of 64 KiB. A service that took in the
            // whole 8 MiB would then answer something other than 413 and fail the check below,
            // instead of being fed forever.
            if (offered >= 8u * 1024 * 1024) {
                sink.done();
                return true;
            }
            offered += chunk.size();
            // A failed write returns false, which makes the client stop producing the body.
            return sink.write(chunk.data(), chunk.size());
        },
        "application/json"));
    EXPECT_TRUE(is_error(chunked, 413, "PAYLOAD_TOO_LARGE"));

    // An ordinary request to the same process shows that it outlived everything above.
    EXPECT_TRUE(is_success(service->register_account("still.serving", "password-1")));
}

}  // namespace
}  // namespace account_service_test
