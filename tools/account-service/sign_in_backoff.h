// Failed sign-ins per key (one login from one client address): a few go free, then each
// further attempt waits twice as long as the one before. Nobody else's attempts lock a user out.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace bexlor::account_service {

class SignInBackoff {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    /// `free_attempts` failures go without a wait (0: no limit at all); after that the waits are
    /// 1 s, 2 s, 4 s ... up to `max_wait`. A key that stayed quiet for `max_wait` after its last
    /// wait ended starts afresh.
    SignInBackoff(int free_attempts, std::chrono::seconds max_wait, Clock clock = std::chrono::steady_clock::now);

    /// Counts an attempt for `key` as a failure, until `succeeded` takes it back; counting it
    /// before the slow password check keeps parallel guesses from slipping past. nullopt when
    /// it may go ahead; otherwise the whole seconds to wait (at least 1), and nothing is counted.
    std::optional<int> acquire(const std::string& key);

    /// The attempt succeeded: the key's failures are forgiven.
    void succeeded(const std::string& key);

private:
    using TimePoint = std::chrono::steady_clock::time_point;
    struct Entry {
        int failures = 0;
        TimePoint last;
        TimePoint blocked_until;
    };
    bool forgotten(const Entry& entry, TimePoint now) const;
    void sweep(TimePoint now);

    int free_attempts_;
    std::chrono::seconds max_wait_;
    Clock clock_;
    std::mutex mutex_;
    std::unordered_map<std::string, Entry> entries_;
    TimePoint last_sweep_;
};

}  // namespace bexlor::account_service
