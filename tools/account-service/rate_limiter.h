// Counts attempts per key (a client address) in fixed windows.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace bexlor::account_service {

class RateLimiter {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    /// `limit` attempts per key in every `window`; a limit of 0 lets everything through.
    RateLimiter(int limit, std::chrono::seconds window, Clock clock = std::chrono::steady_clock::now);

    /// Counts one attempt for `key`. nullopt when it may go ahead; otherwise the whole seconds
    /// until the key's window ends (at least 1), and the attempt is not counted.
    std::optional<int> acquire(const std::string& key);

private:
    struct Window {
        std::chrono::steady_clock::time_point start;
        int count = 0;
    };
    void sweep(std::chrono::steady_clock::time_point now);

    int limit_;
    std::chrono::seconds window_;
    Clock clock_;
    std::mutex mutex_;
    std::unordered_map<std::string, Window> windows_;
    std::chrono::steady_clock::time_point last_sweep_;
};

}  // namespace bexlor::account_service
