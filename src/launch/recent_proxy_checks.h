// Starts of several profiles behind one proxy need one external-IP check of that proxy, not one
// each: a check that passed a moment ago, or one still under way, answers for the others.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <stop_token>
#include <string>

#include <nlohmann/json.hpp>

namespace bexlor::launch {

class RecentProxyChecks {
public:
    using Clock = std::chrono::steady_clock;
    /// How long a passed check answers for other starts behind the same proxy.
    static constexpr std::chrono::seconds FRESH_FOR{30};

    explicit RecentProxyChecks(std::chrono::milliseconds fresh_for = FRESH_FOR) : fresh_for_(fresh_for) {}

    /// The external address through the proxy `upstream` (its agent configuration): that of a
    /// check which passed within the freshness, or of the one under way once it has passed;
    /// otherwise `check()`'s own. An address taken from another check is vouched for by
    /// `prove()` first (the caller's own agent reaching the upstream), which throws when it
    /// cannot. A check that fails fails the starts that waited for it alike, at once; later
    /// starts check again. A stop request ends a wait for another check with LaunchError
    /// (LAUNCH_CANCELLED_MESSAGE). Safe from any thread.
    std::string external_ip(const nlohmann::ordered_json& upstream, const std::function<std::string()>& check,
                            const std::stop_token& stop = {}, const std::function<void()>& prove = {});

    /// How many starts wait for the check of `upstream` that is under way.
    int waiting(const nlohmann::ordered_json& upstream);

private:
    struct Entry {
        std::string ip;
        Clock::time_point passed_at;
        bool running = false;
        int waiting = 0;
        std::uint64_t runs = 0;     // checks ended
        std::string last_failure;  // the message of the last check, when it failed
    };
    bool fresh(const Entry& entry) const;
    std::string run_check(Entry& entry, const std::function<std::string()>& check);
    void finish(Entry& entry, const std::string& ip, const std::string& failure);

    const std::chrono::milliseconds fresh_for_;
    std::mutex mutex_;
    std::condition_variable_any changed_;
    // By a digest of the configuration, so no password is kept as a key.
    std::map<std::string, Entry> entries_;
};

}  // namespace bexlor::launch
