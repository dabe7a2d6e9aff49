// A proxy that takes connections and never answers, met the ways a person meets it: one check,
// a bulk start of three behind it sharing one check, and a start right after a passed check
// whose upstream has died since. Each ends with words about the proxy and the time really
// waited, never with two time-outs in a row.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "launch/launch_error.h"
#include "launch/proxy_agent_launcher.h"
#include "launch/recent_proxy_checks.h"
#include "launch_fixture.h"
#include "platform/socket.h"

namespace bexlor::launch {
namespace {

using test::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto CHECK_TIMEOUT = 3s;

struct Outcome {
    std::string message;
    Clock::duration took;
};

class SilentProxyTest : public test::IpEchoFixture {
protected:
    json silent_profile(const std::string& id) const {
        return json{{"id", id}, {"proxy", {{"server", "socks5://127.0.0.1:" + std::to_string(silent_.local_port())}}}};
    }

    /// A start's proxy part: its own agent, then the check shared through `checks`.
    Outcome start(RecentProxyChecks& checks, const json& profile) {
        const auto began = Clock::now();
        try {
            StartedAgent agent = start_proxy_agent(profile, data_.path() / "profiles" / profile["id"].get<std::string>());
            const int port = agent.port;
            try {
                checks.external_ip(
                    normalize_upstream(profile["proxy"]), [&] { return fetch_external_ip(port, CHECK_TIMEOUT); }, {},
                    [&] { prove_upstream(port, CHECK_TIMEOUT); });
            } catch (...) {
                stop_proxy_agent(&agent.process);
                throw;
            }
            stop_proxy_agent(&agent.process);
            return {"passed", Clock::now() - began};
        } catch (const LaunchError& error) {
            return {error.what(), Clock::now() - began};
        }
    }

    // Connections complete in the kernel's queue and are never answered.
    platform::Socket silent_ = platform::Socket::listen_loopback(16);
};

TEST_F(SilentProxyTest, EveryWayOfMeetingASilentProxyEndsOnceWithItsWords) {
    const std::string silent_words = "Прокси не ответил за 3 с.";
    {
        SCOPED_TRACE("single check");
        ProxyTestOptions options;
        options.ip_timeout = CHECK_TIMEOUT;
        options.probe_timeout = 2s;
        const auto result = test_profile_proxy(silent_profile("s1"), data_.path() / "profiles/s1", options);
        EXPECT_FALSE(result.ok);
        EXPECT_EQ(result.error, silent_words);
        EXPECT_GE(result.latency_ms, 3000);
        EXPECT_LT(result.latency_ms, 6000) << "both services are asked at once, under one time-out";
    }
    {
        SCOPED_TRACE("bulk start of three sharing one check");
        RecentProxyChecks checks;
        const auto began = Clock::now();
        std::vector<std::future<Outcome>> starts;
        for (const char* id : {"b1", "b2", "b3"}) {
            starts.push_back(std::async(std::launch::async, [&, id] { return start(checks, silent_profile(id)); }));
        }
        for (auto& each : starts) EXPECT_EQ(each.get().message, silent_words);
        EXPECT_LT(Clock::now() - began, 6s) << "a failed shared check fails those who waited for it at once";
    }
    {
        SCOPED_TRACE("a start right after a passed check, the upstream dead since");
        RecentProxyChecks checks;
        EXPECT_EQ(start(checks, profile("d1")).message, "passed");
        EXPECT_EQ(start(checks, profile("d2")).message, "passed") << "proved through its own agent";
        upstream_->kill();
        upstream_->wait(5s);
        upstream_.reset();
        const Outcome late = start(checks, profile("d3"));
        EXPECT_EQ(late.message, "Прокси не принимает подключения.");
        EXPECT_LT(late.took, 3s);
    }
}

}  // namespace
}  // namespace bexlor::launch
