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

// Drives RecentProxyChecks with check callbacks that count their runs and, where timing matters,
// block on a promise the test holds. The upstreams built here differ only in the password, so
// equal passwords meet in one check. Concurrent starts run as std::async tasks on one shared
// object. The promise has to be released before any get() on those tasks, because a task blocked
// in its check would never deliver its answer.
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
    // Nothing here waits until all six tasks have begun. One that arrives after the release still
    // gets the finished answer, because that check counts as recent, so the count stays 1 either
    // way.
    release.set_value();
    for (auto& answer : answers) EXPECT_EQ(answer.get(), "203.0.113.9");
    EXPECT_EQ(ran.load(), 1) << "starts that came while one check ran, or right after it, wait for its answer";

    EXPECT_EQ(checks.external_ip(upstream("other"), [&] { ++ran; return std::string("198.51.100.1"); }),
              "198.51.100.1");
    EXPECT_EQ(ran.load(), 2) << "another password is another proxy";
}

TEST(RecentProxyChecks, AFailedCheckFailsItsWaitersAtOnceAndTheNextStartChecksAgain) {
    RecentProxyChecks checks;
    std::atomic<int> ran{0};
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    const auto failing = [&]() -> std::string {
        ++ran;
        released.wait();
        throw LaunchError("Прокси не ответил за 20 с.");
    };
    std::vector<std::future<std::string>> answers;
    for (int i = 0; i < 4; ++i) {
        // The task turns the outcome into text, so a start that wrongly succeeds shows up as
        // "passed" in the comparison.
        answers.push_back(std::async(std::launch::async, [&]() -> std::string {
            try {
                checks.external_ip(upstream("pw"), failing);
                return "passed";
            } catch (const LaunchError& error) {
                return error.what();
            }
        }));
    }
    while (checks.waiting(upstream("pw")) < 3) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Three of the four starts are now waiting and the fourth is inside the check. Released
    // earlier, a late start could arrive after the failure and run a second check, making the
    // count 2.
    release.set_value();
    for (auto& answer : answers) EXPECT_EQ(answer.get(), "Прокси не ответил за 20 с.");
    EXPECT_EQ(ran.load(), 1) << "the starts that waited learn the answer of the check they waited for";

    EXPECT_EQ(checks.external_ip(upstream("pw"), [&] { ++ran; return std::string("203.0.113.9"); }), "203.0.113.9");
    EXPECT_EQ(ran.load(), 2) << "a failure answers for no later start";
}

TEST(RecentProxyChecks, AnAnswerFromAnotherCheckIsProvedForThisStartsOwnAgent) {
    RecentProxyChecks checks;
    checks.external_ip(upstream("pw"), [] { return std::string("203.0.113.9"); });
    int proved = 0;
    // The callback would return "never", so the address proves that the stored answer was used.
    // The last argument then runs once for this start.
    EXPECT_EQ(checks.external_ip(upstream("pw"), [] { return std::string("never"); }, {}, [&] { ++proved; }),
              "203.0.113.9");
    EXPECT_EQ(proved, 1);
    // The upstream died since: the recent check does not open a browser whose pages never load.
    EXPECT_THROW(checks.external_ip(upstream("pw"), [] { return std::string("never"); }, {},
                                    [] { throw LaunchError("Прокси не принимает подключения."); }),
                 LaunchError);
}

TEST(RecentProxyChecks, AStaleCheckAnswersForNobody) {
    std::atomic<int> ran{0};
    // With a maximum age of zero a finished answer is already too old for the next call, so two
    // calls in a row run two checks.
    RecentProxyChecks never_fresh(std::chrono::milliseconds(0));
    const auto passing = [&] { ++ran; return std::string("203.0.113.9"); };
    never_fresh.external_ip(upstream("pw"), passing);
    never_fresh.external_ip(upstream("pw"), passing);
    EXPECT_EQ(ran.load(), 2);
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
    // The other start must own the check first, or the call below would run its own callback and
    // return "never".
    entered.get_future().wait();
    std::stop_source cancel;
    // The stop is requested before the call, so the wait has to notice a token that is already
    // stopped.
    cancel.request_stop();
    try {
        checks.external_ip(upstream("pw"), [] { return std::string("never"); }, cancel.get_token());
        ADD_FAILURE() << "the wait did not end";
    } catch (const LaunchError& error) {
        EXPECT_STREQ(error.what(), LAUNCH_CANCELLED_MESSAGE);
    }
    // The cancelled start leaves the running check alone, and its owner still receives the
    // address.
    release.set_value();
    EXPECT_EQ(running.get(), "203.0.113.9");
}

}  // namespace
}  // namespace bexlor::launch
