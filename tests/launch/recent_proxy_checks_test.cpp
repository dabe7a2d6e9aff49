// One external-IP check per proxy for starts that come together.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include "launch/launch_error.h"
#include "launch/proxy_agent_launcher.h"
#include "launch/recent_proxy_checks.h"

namespace bexlor::launch {
namespace {

using Json = nlohmann::ordered_json;

Json upstream(const std::string& password) {
    return Json{{"scheme", "socks5"}, {"host", "127.0.0.1"}, {"port", 1080}, {"username", "u"}, {"password", password}};
}

TEST(RecentProxyChecks, StartsBehindOneProxyShareOneCheckAndADifferentProxyHasItsOwn) {
    RecentProxyChecks checks;
    std::atomic<int> ran{0};
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    const auto slow_check = [&] {
        ++ran;
        released.wait();
        return std::string("203.0.113.9");
    };
    std::vector<std::future<std::string>> answers;
    for (int i = 0; i < 6; ++i) {
        answers.push_back(std::async(std::launch::async, [&] { return checks.external_ip(upstream("pw"), slow_check); }));
    }
    release.set_value();
    for (auto& answer : answers) EXPECT_EQ(answer.get(), "203.0.113.9");
    EXPECT_EQ(ran.load(), 1) << "starts that came while one check ran, or right after it, wait for its answer";

    EXPECT_EQ(checks.external_ip(upstream("other"), [&] { ++ran; return std::string("198.51.100.1"); }),
              "198.51.100.1");
    EXPECT_EQ(ran.load(), 2) << "another password is another proxy";
}

TEST(RecentProxyChecks, AFailedOrStaleCheckAnswersForNobodyElse) {
    RecentProxyChecks checks;
    std::atomic<int> ran{0};
    const auto failing = [&]() -> std::string {
        ++ran;
        throw LaunchError("Прокси не ответил за 20 с.");
    };
    std::vector<std::future<void>> answers;
    for (int i = 0; i < 4; ++i) {
        answers.push_back(std::async(std::launch::async, [&] {
            EXPECT_THROW(checks.external_ip(upstream("pw"), failing), LaunchError);
        }));
    }
    for (auto& answer : answers) answer.get();
    EXPECT_EQ(ran.load(), 4) << "each start finds out for itself";

    RecentProxyChecks never_fresh(std::chrono::milliseconds(0));
    const auto passing = [&] { ++ran; return std::string("203.0.113.9"); };
    never_fresh.external_ip(upstream("pw"), passing);
    never_fresh.external_ip(upstream("pw"), passing);
    EXPECT_EQ(ran.load(), 6);
}

TEST(RecentProxyChecks, AStopEndsTheWaitForAnotherStartsCheck) {
    RecentProxyChecks checks;
    std::promise<void> entered, release;
    auto running = std::async(std::launch::async, [&] {
        return checks.external_ip(upstream("pw"), [&] {
            entered.set_value();
            release.get_future().wait();
            return std::string("203.0.113.9");
        });
    });
    entered.get_future().wait();
    std::stop_source cancel;
    cancel.request_stop();
    try {
        checks.external_ip(upstream("pw"), [] { return std::string("never"); }, cancel.get_token());
        ADD_FAILURE() << "the wait did not end";
    } catch (const LaunchError& error) {
        EXPECT_STREQ(error.what(), LAUNCH_CANCELLED_MESSAGE);
    }
    release.set_value();
    EXPECT_EQ(running.get(), "203.0.113.9");
}

}  // namespace
}  // namespace bexlor::launch
