#include "proxy/agent_browsers.h"

#include <set>
#include <string>
#include <thread>

#include "platform/process_family.h"

namespace bexlor::proxy {

namespace {

constexpr std::chrono::milliseconds RECHECK{20};

}  // namespace

bool end_browsers_of_port(int port, std::chrono::milliseconds limit) {
    const std::string argument = "--proxy-server=http://127.0.0.1:" + std::to_string(port);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // Every browser ever found: its group and its children may outlive it by a moment, and a
    // child orphaned by the kill is found through the group only. Processes of other users (a
    // set-user-ID sandbox helper) cannot be ended here and reach no proxy.
    std::set<long> browsers;
    while (true) {
        browsers.merge(platform::processes_with_argument(argument));
        std::set<long> running;
        for (const long browser : browsers) {
            for (const long member : platform::process_family(browser)) {
                if (platform::own_process_running(member)) running.insert(member);
            }
        }
        if (running.empty()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        // At once: a browser left even a moment without its agent could be served by a stranger.
        for (const long member : running) platform::kill_process(member);
        std::this_thread::sleep_for(RECHECK);
    }
}

}  // namespace bexlor::proxy
