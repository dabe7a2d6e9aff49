// Times the launch path: agent spawn to ready, the external-IP check through the agent, and the
// browser start, against a local SOCKS5 upstream (microsocks) and a local HTTPS IP-echo server.
// Usage: launch_bench [runs]   (prints medians and p90 in milliseconds)
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <thread>

#include "launch/native_browser.h"
#include "launch/proxy_agent_launcher.h"
#include "http_server.h"
#include "ip_echo_server.h"
#include "test_support.h"

using namespace bexlor;
using json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct Stats {
    double median, p90;
};

// Sorts its own copy, so the caller's list keeps its run order. The median is the upper middle
// value and p90 the one at nine tenths of the count: 30 runs give indices 15 and 27, 3 runs give 1
// and 2, the largest. The list must not be empty, as there is then no element to index.
Stats stats(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return {values[values.size() / 2], values[std::min(values.size() - 1, values.size() * 9 / 10)]};
}

}  // namespace

int main(int argc, char** argv) {
    // Text that atoi cannot read counts as 0 and so becomes 3 runs.
    const int runs = argc > 1 ? std::max(3, std::atoi(argv[1])) : 30;
    test::TempDir data;
    test::ScopedEnv data_env("BEXLOR_DATA_DIR", data.path().c_str());

    const int socks_port = test::free_loopback_port();
    platform::ProcessOptions quiet;
    quiet.std_out = platform::StdStream::Discard;
    quiet.std_err = platform::StdStream::Discard;
    auto upstream = platform::Process::start(
        {"microsocks", "-i", "127.0.0.1", "-p", std::to_string(socks_port), "-u", "bench", "-P", "pw"}, quiet);
    // A started process is not yet a listening one; without this wait the first run could meet a
    // closed port.
    test::wait_for_port(socks_port, std::chrono::seconds(5));

    std::optional<test::LocalIpEcho> echo(std::in_place, data.path() / "certs");

    json profile{{"id", "bench"},
                 {"proxy",
                  {{"server", "socks5://127.0.0.1:" + std::to_string(socks_port)},
                   {"username", "bench"},
                   {"password", "pw"}}}};
    std::vector<double> agent_ready, ip_check, browser_start;
    // A throw from find_browser is taken as having no browser. Settled once here, it leaves the
    // other two steps to be timed all the same.
    const bool have_browser = [] {
        try {
            launch::find_browser();
            return true;
        } catch (...) {
            return false;
        }
    }();
    for (int i = 0; i < runs; ++i) {
        auto t0 = Clock::now();
        // Each run gets an agent of its own, so the IP check below goes through a freshly started
        // one.
        auto agent = launch::start_proxy_agent(profile, data.path() / "profiles/bench");
        agent_ready.push_back(ms_since(t0));
        auto t1 = Clock::now();
        launch::fetch_external_ip(agent.port);
        ip_check.push_back(ms_since(t1));
        if (have_browser) {
            // Up to a running browser process: the spawn itself, without waiting for its window.
            auto t2 = Clock::now();
            // The lookup by find_browser falls within the timed span. With --version the browser
            // exits by itself.
            auto browser = platform::Process::start({launch::find_browser().path.string(), "--version"}, quiet);
            browser_start.push_back(ms_since(t2));
            // Waited for after the time is taken, so the exit is not counted.
            browser.wait(std::chrono::seconds(30));
        }
        launch::stop_proxy_agent(&agent.process);
    }
    echo.reset();
    upstream.kill();
    upstream.wait(std::chrono::seconds(5));

    std::printf("%-34s %10s %10s\n", "step (ms)", "median", "p90");
    auto row = [](const char* name, const std::vector<double>& v) {
        // Without a browser its list stays empty, which stats cannot take.
        if (v.empty()) return;
        auto s = stats(v);
        std::printf("%-34s %10.1f %10.1f\n", name, s.median, s.p90);
    };
    row("agent spawn to ready", agent_ready);
    row("external IP through the agent", ip_check);
    row("browser process start (spawn)", browser_start);
    std::printf("runs: %d\n", runs);
    return 0;
}
